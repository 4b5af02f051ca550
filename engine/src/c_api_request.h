// What the C interface's sources share: requests and refusals between the C and C++ types.
#pragma once

#include <cstring>
#include <string_view>

#include "miraveltoken/miraveltoken.h"
#include "miraveltoken/token.h"

namespace miraveltoken::detail {

inline std::string_view View(const char* text) {
    std::size_t length = 0;
    if (text != nullptr) {
        while (text[length] != '\0') {
            ++length;
        }
    }
    return std::string_view(text, length);
}

// The engine enumerator of a C enum field. C lets any int into the field, and reading one outside
// the enum's range as the C++ enum type would be undefined, so its bits are read as an int. A
// value outside the byte the engine's enums hold becomes 0xFF, which no enumerator has, rather
// than wrap around onto one that exists.
template <class Enum, class CEnum>
Enum EnumOf(const CEnum& field) {
    static_assert(sizeof(CEnum) == sizeof(int));
    int value = 0;
    std::memcpy(&value, &field, sizeof value);
    return static_cast<Enum>(value >= 0 && value < 0xFF ? value : 0xFF);
}

inline Request ToRequest(const mt_request& c) {
    Request request;
    request.type = EnumOf<AppType>(c.type);
    request.method = EnumOf<Method>(c.method);
    request.et = c.et;
    request.productId = View(c.product_id);
    request.deviceName = View(c.device_name);
    request.userId = View(c.user_id);
    request.projectId = View(c.project_id);
    request.groupId = View(c.group_id);
    request.key = View(c.key);
    return request;
}

inline mt_status NullArgument(mt_field* field) {
    if (field != nullptr) {
        *field = MT_FIELD_NONE;
    }
    return MT_ERROR_NULL_ARGUMENT;
}

inline mt_status Report(Refusal refusal, mt_field* field) {
    if (field != nullptr) {
        *field = static_cast<mt_field>(refusal.field);
    }
    return static_cast<mt_status>(refusal.status);
}

}  // namespace miraveltoken::detail
