// The type and method tables looked up, the names of fields, and the C interface's status texts.
#include "tables.h"

namespace miraveltoken {

namespace detail {

// The one mapping from field to member, shared by IdentifierOf and SetIdentifier so that reading
// and writing cannot disagree on where an identifier lives. Both test for null before they apply
// the pointer.
std::string_view Request::*IdentifierMember(Field field) noexcept {
    switch (field) {
        case Field::ProductId:
            return &Request::productId;
        case Field::DeviceName:
            return &Request::deviceName;
        case Field::UserId:
            return &Request::userId;
        case Field::ProjectId:
            return &Request::projectId;
        case Field::GroupId:
            return &Request::groupId;
        default:
            return nullptr;
    }
}

}  // namespace detail

// A field that is no identifier gives an empty view, which by size alone looks the same as an
// identifier left empty.
std::string_view IdentifierOf(const Request& request, Field field) noexcept {
    const auto member = detail::IdentifierMember(field);
    return member != nullptr ? request.*member : std::string_view();
}

// A field that is no identifier leaves the request as it was, with no report. Only the view is
// stored, so the characters behind value must outlive the request's use.
void SetIdentifier(Request& request, Field field, std::string_view value) noexcept {
    if (const auto member = detail::IdentifierMember(field)) {
        request.*member = value;
    }
}

const AppTypeInfo& InfoOf(AppType type) noexcept {
    for (const AppTypeInfo& info : kAppTypes) {
        if (info.type == type) {
            return info;
        }
    }
    // A value outside the table falls back to the first row, so callers get a valid reference;
    // getting a row therefore does not prove that the type is known.
    return kAppTypes[0];
}

const MethodInfo& InfoOf(Method method) noexcept {
    for (const MethodInfo& info : kMethods) {
        if (info.method == method) {
            return info;
        }
    }
    return kMethods[0];
}

// The match is exact, case and spaces included.
std::optional<AppType> AppTypeFromName(std::string_view name) noexcept {
    for (const AppTypeInfo& info : kAppTypes) {
        if (info.name == name) {
            return info.type;
        }
    }
    return std::nullopt;
}

std::optional<Method> MethodFromName(std::string_view name) noexcept {
    for (const MethodInfo& info : kMethods) {
        if (info.name == name) {
            return info.method;
        }
    }
    return std::nullopt;
}

std::string_view NameOf(Field field) noexcept {
    // The C interface hands the names out as they are, zero-terminated.
    const std::string_view name = detail::NthName(detail::kFieldNames, sizeof detail::kFieldNames,
                                                  static_cast<unsigned>(field));
    // Index 0 is the empty name before the first zero, and index 1 steps over that zero to "type".
    // Past "sign" NthName gives a view with null data, replaced here by the empty name at the
    // table's start, so data() is still a zero-terminated string.
    return name.data() != nullptr ? name : std::string_view(detail::kFieldNames, 0);
}

namespace detail {

const char* StatusTextOf(int status) noexcept {
    // In the numbers of the statuses, which both interfaces share.
    static constexpr char kTexts[] =
        "ok\0unknown type\0unknown method\0empty\0holds a slash\0not UTF-8 or holds a control "
        "byte\0key too long\0key not Base64\0string to sign too long\0buffer too small\0null "
        "argument\0not a calendar date\0date out of range\0identifier is the key\0struct size too "
        "small";
    // Counting "ok" as 0, the last text is number 14. A text inserted in the middle would shift
    // the ones after it away from their statuses.
    static_assert(kStructSizeStatus == 14, "one text for each status, in their order");
    // A negative status gets the same null view that NthName gives for a number past the last
    // text, so both end in the fallback below.
    const std::string_view text =
        status < 0 ? std::string_view()
                   : detail::NthName(kTexts, sizeof kTexts, static_cast<unsigned>(status));
    return text.data() != nullptr ? text.data() : "unknown status";
}

}  // namespace detail
}  // namespace miraveltoken
