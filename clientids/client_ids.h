// Which client IDs a device may connect with. A broker knows a connection and its stored session
// by the client ID alone, while a device name is unique only within its product: a device of one
// product that could use another product's device's name would take over, read or wipe that
// device's session. So a client ID names a device in one of two forms:
//   <product>/<device>  any device, always: no other product's device can hold it;
//   <device>            its plain name, only for the one product that owns the plain names.
// The Mosquitto plugin and authd both decide by this rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace miraveltoken::keystore {
class KeyTable;
}

namespace miraveltoken::clientids {

// Which product owns the plain names, as an operator declares it:
//   auto   the product of the keys read at start when they name exactly one product, else none;
//          kept across reloads, so that no reload hands a product's plain client IDs, and the
//          sessions and queues left under them, to another product
//   none   no product: every device connects as <product>/<device>
//   P1     the product P1 (a fleet whose devices already connect with their plain names)
class PlainNames {
  public:
    // Reads the declaration; an empty string, or what is wrong with it.
    std::string read(std::string_view text);
    // Settles auto on the keys read at start. Called once, before any client is judged: what
    // owner() says never changes after it.
    void settle(const keystore::KeyTable& keys);
    // The product that owns the plain names; empty when none does (and for auto not settled).
    std::string_view owner() const;
    // The declaration and what it means, for a log line.
    std::string describe() const;
    // A warning when the keys hold no key of the product that owns the plain names, which keeps
    // them all the same; empty when they hold one, or when no product owns them.
    std::string missing(const keystore::KeyTable& keys) const;

  private:
    enum class Kind { Auto, None, Product } kind_ = Kind::Auto;
    std::string product_;  // the declared product, or auto's once settled
};

inline constexpr std::string_view kPlainNamesAuto = "auto";
inline constexpr std::string_view kPlainNamesNone = "none";

// The device a client ID names for a product whose device connects with it, or nothing when the
// client ID is not one of that product's: "product/device" for any product, "device" when the
// product owns the plain names. A device name holds no "/", so the two forms never meet.
std::optional<std::string_view> DeviceOf(std::string_view clientId, std::string_view product,
                                         std::string_view plainOwner);

}  // namespace miraveltoken::clientids
