#!/usr/bin/env python3
"""The plain Python script that `miraveltoken batch` is measured against: a CSV of type
(mqtt), product_id, device_name, method and et on stdin, the rows with a token column on stdout."""
import base64
import csv
import hashlib
import hmac
import sys

ESCAPES = str.maketrans({c: "%%%02X" % ord(c) for c in "+ /%#&="})


def main():
    key = base64.b64decode(open(sys.argv[1]).read().strip())
    reader = csv.reader(sys.stdin)
    writer = csv.writer(sys.stdout, lineterminator="\n")
    header = next(reader)
    writer.writerow(header + ["token"])
    for row in reader:
        _, product, device, method, et = row  # every row is of type mqtt
        res, version = f"products/{product}/devices/{device}", "2018-10-31"
        to_sign = f"{et}\n{method}\n{res}\n{version}".encode()
        sign = base64.b64encode(hmac.new(key, to_sign, getattr(hashlib, method)).digest()).decode()
        token = (f"version={version}&res={res.translate(ESCAPES)}&et={et}"
                 f"&method={method}&sign={sign.translate(ESCAPES)}")
        writer.writerow(row + [token])


if __name__ == "__main__":
    main()
