#!/usr/bin/env python3
"""The plain Python script that `miraveltoken batch` is measured against: a CSV of type
(mqtt), product_id, device_name, method and et on stdin, the rows with a token column on stdout."""
import base64
import csv
import hashlib
import hmac
import sys

ESCAPES = str.maketrans({c: "%%%02X" % ord(c) for c in "+ /%#&="})


def device_token(key, product, device, method, et):
    """The token of a device, from key bytes, written by hand."""
    res, version = f"products/{product}/devices/{device}", "2018-10-31"
    to_sign = f"{et}\n{method}\n{res}\n{version}".encode()
    sign = base64.b64encode(hmac.new(key, to_sign, getattr(hashlib, method)).digest()).decode()
    return (f"version={version}&res={res.translate(ESCAPES)}&et={et}"
            f"&method={method}&sign={sign.translate(ESCAPES)}")


def main():
    key = base64.b64decode(open(sys.argv[1]).read().strip())
    reader = csv.reader(sys.stdin)
    writer = csv.writer(sys.stdout, lineterminator="\n")
    header = next(reader)
    writer.writerow(header + ["token"])
    for row in reader:
        _, product, device, method, et = row  # every row is of type mqtt
        writer.writerow(row + [device_token(key, product, device, method, et)])


if __name__ == "__main__":
    main()
