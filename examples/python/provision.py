"""Writes a CSV of device credentials for a product: device name, MQTT username (the product ID),
client ID (the device name) and password (the device's token).

    python3 provision.py --product TQ5378xxxx --key-file product.key --devices 1000 \
        --expires 2030-01-01 > devices.csv

Device names are <prefix><number> (--prefix, default "device-"), or one a line from --names.
"""

import argparse
import csv
import sys

import miraveltoken


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--product", required=True, help="the product ID")
    parser.add_argument("--key-file", required=True, help="a file holding the product's key (Base64)")
    names = parser.add_mutually_exclusive_group(required=True)
    names.add_argument("--devices", type=int, help="how many devices to name <prefix><number>")
    names.add_argument("--names", help="a file of device names, one a line")
    parser.add_argument("--prefix", default="device-", help="the prefix of numbered device names")
    parser.add_argument("--expires", required=True, help="expiry date YYYY-MM-DD (00:00 UTC+8)")
    parser.add_argument("--method", default="sha256", choices=["md5", "sha1", "sha256"])
    args = parser.parse_args(argv)

    with open(args.key_file, encoding="ascii") as file:
        key = file.read().strip()
    if args.names:
        with open(args.names, encoding="utf-8") as file:
            devices = [line.strip() for line in file if line.strip()]
    else:
        width = len(str(args.devices))
        devices = [f"{args.prefix}{number:0{width}d}" for number in range(1, args.devices + 1)]
    requests = [dict(product_id=args.product, device_name=device, key=key, method=args.method,
                     expires=args.expires) for device in devices]
    try:
        passwords = miraveltoken.tokens(requests)
    except miraveltoken.TokenError as error:
        sys.exit(f"provision: {error} ({error.code})")
    writer = csv.writer(sys.stdout, lineterminator="\n")
    writer.writerow(["device_name", "username", "client_id", "password"])
    for device, password in zip(devices, passwords):
        writer.writerow([device, args.product, device, password])


if __name__ == "__main__":
    main()
