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
//   auto   the product of the keys in force when they name exactly one product, else none
//   none   no product: every device connects as <product>/<device>
//   P1     the product P1 (a fleet whose devices already connect with their plain names)
class PlainNames {
  public:
    // Reads the declaration; an empty string, or what is wrong with it.
    std::string read(std::string_view text);
    // The product that owns the plain names under the keys in force; empty when none does.
    std::string_view owner(const keystore::KeyTable& keys) const;
    // The declaration and what it means under the keys, for a log line.
    std::string describe(const keystore::KeyTable& keys) const;
    // A warning when new keys take the plain names from the product that owned them under the
    // keys before (auto, and a second product added): its devices that connect by plain name are
    // refused from now on. Empty when nothing changes.
    std::string loss(const keystore::KeyTable* before, const keystore::KeyTable& after) const;

  private:
    enum class Kind { Auto, None, Product } kind_ = Kind::Auto;
    std::string product_;
};

inline constexpr std::string_view kPlainNamesAuto = "auto";
inline constexpr std::string_view kPlainNamesNone = "none";

// The device a client ID names for a product whose device connects with it, or nothing when the
// client ID is not one of that product's: "product/device" for any product, "device" when the
// product owns the plain names. A device name holds no "/", so the two forms never meet.
std::optional<std::string_view> DeviceOf(std::string_view clientId, std::string_view product,
                                         std::string_view plainOwner);

}  // namespace miraveltoken::clientids
