"""A million calls leave the process's memory flat and make no reference cycles."""

import gc

import miraveltoken

KEY = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="


def resident_kib():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_a_million_calls_leave_memory_flat():
    token = miraveltoken.token(product_id="p", device_name="d", key=KEY, et=5)

    def calls(count):
        for i in range(count):
            miraveltoken.token(product_id="p", device_name="d", key=KEY, et=i)
            if i % 4 == 0:
                miraveltoken.verify(token, KEY, now=0)
            if i % 64 == 0:
                try:
                    miraveltoken.token(product_id="", device_name="d", key=KEY, et=i)
                except miraveltoken.TokenError:
                    pass

    calls(100_000)
    gc.collect()
    before, objects = resident_kib(), len(gc.get_objects())
    gc.disable()
    try:
        calls(900_000)
        uncollected = gc.collect()
    finally:
        gc.enable()
    assert resident_kib() - before < 2048, "resident memory grew"
    assert len(gc.get_objects()) - objects < 100
    # Cycles would have waited for the collector; there are none to find.
    assert uncollected == 0
