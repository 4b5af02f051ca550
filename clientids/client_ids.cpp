// The client-ID rule and the declaration of who owns the plain names.
#include "client_ids.h"

#include <algorithm>

#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>

#include "key_table.h"

namespace miraveltoken::clientids {

std::string PlainNames::read(std::string_view text) {
    if (text == kPlainNamesAuto || text == kPlainNamesNone) {
        kind_ = text == kPlainNamesAuto ? Kind::Auto : Kind::None;
        product_.clear();  // auto's product is the one settle() finds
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

void PlainNames::settle(const keystore::KeyTable& keys) {
    if (kind_ == Kind::Auto) {
        product_ = keys.soleProduct();
    }
}

std::string_view PlainNames::owner() const {
    return product_;
}

std::string PlainNames::describe() const {
    if (!product_.empty()) {
        return "plain client IDs are product " + product_ + "'s devices' (" +
               (kind_ == Kind::Auto ? "the one product with keys at start" : "declared") +
               "); every device may connect as <product>/<device>";
    }
    return kind_ == Kind::Auto
               ? "plain client IDs are no product's (the keys at start named several products, "
                 "or none): devices connect as <product>/<device>"
               : "plain client IDs are no product's (declared): devices connect as "
                 "<product>/<device>";
}

std::string PlainNames::missing(const keystore::KeyTable& keys) const {
    const std::string_view product = owner();
    if (product.empty() || keys.hasProduct(product)) {
        return "";
    }
    return "the keys hold no key of product " + std::string(product) +
           ", whose devices own the plain client IDs: they stay its own, and no other product's "
           "device may use them (restart to choose anew)";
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
