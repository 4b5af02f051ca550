// The client-ID rule and the declaration of who owns the plain names.
#include "client_ids.h"

#include <algorithm>

#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>

#include "key_table.h"

namespace miraveltoken::clientids {

std::string PlainNames::read(std::string_view text) {
    if (text == kPlainNamesAuto) {
        kind_ = Kind::Auto;
    } else if (text == kPlainNamesNone) {
        kind_ = Kind::None;
    } else {
        // A product ID as a token carries it: a name with no "/", no control character and no
        // blank at either end, which a broker compares with the tokens' product IDs.
        const bool controls = std::any_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        });
        if (text.empty() || TrimText(text) != text || controls ||
            text.find('/') != std::string_view::npos) {
            return QuoteForMessage(text) + " is not auto, none or a product ID";
        }
        kind_ = Kind::Product;
        product_ = text;
    }
    return "";
}

std::string_view PlainNames::owner(const keystore::KeyTable& keys) const {
    switch (kind_) {
        case Kind::Product:
            return product_;
        case Kind::None:
            return {};
        default:
            return keys.soleProduct();
    }
}

std::string PlainNames::describe(const keystore::KeyTable& keys) const {
    const std::string_view product = owner(keys);
    if (!product.empty()) {
        return "plain client IDs are product " + std::string(product) + "'s devices' (" +
               (kind_ == Kind::Auto ? "the one product with keys" : "declared") +
               "); every device may connect as <product>/<device>";
    }
    return kind_ == Kind::Auto
               ? "plain client IDs are no product's (the keys name several products, or none): "
                 "devices connect as <product>/<device>"
               : "plain client IDs are no product's (declared): devices connect as "
                 "<product>/<device>";
}

std::string PlainNames::loss(const keystore::KeyTable* before,
                             const keystore::KeyTable& after) const {
    const std::string_view was = before == nullptr ? std::string_view() : owner(*before);
    if (was.empty() || was == owner(after)) {
        return "";
    }
    return "the keys now name several products, so plain client IDs are no longer product " +
           std::string(was) + "'s: its devices that connect by their plain device name are " +
           "refused; name the product that owns the plain names (" + std::string(was) +
           ") in the plain client IDs setting, or move the devices to " + std::string(was) +
           "/<device>";
}

std::optional<std::string_view> DeviceOf(std::string_view clientId, std::string_view product,
                                         std::string_view plainOwner) {
    // A product ID holds no "/" either: one that did could make "a/b/c" both a's and a/b's.
    if (product.empty() || product.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    if (clientId.size() > product.size() + 1 && clientId.substr(0, product.size()) == product &&
        clientId[product.size()] == '/') {
        const std::string_view device = clientId.substr(product.size() + 1);
        return device.find('/') == std::string_view::npos ? std::optional(device) : std::nullopt;
    }
    if (clientId.empty() || clientId.find('/') != std::string_view::npos || product != plainOwner) {
        return std::nullopt;
    }
    return clientId;
}

}  // namespace miraveltoken::clientids
