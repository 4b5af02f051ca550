// What the program shows in each language it speaks, written out as a user reads it, and the
// language the test run expects: MIRAVEL_WINE_LANG, which also sets wine's locale.
#pragma once

#include <cstdlib>
#include <string>

namespace miraveltoken::test {

struct DialogTexts {
    const wchar_t* caption;
    const wchar_t* aboutCaption;
    const wchar_t* aboutMenuEntry;
    const wchar_t* productIdLabel;
    const wchar_t* deviceNameLabel;
    const wchar_t* appTypes[3];  // mqtt, user, group
    const wchar_t* keyLabels[3];
    const wchar_t* versionLabel;  // before the version
    const wchar_t* deviceNameEmpty;
    const wchar_t* dateOutOfRange;
};

inline const DialogTexts& ExpectedTexts() {
    static const DialogTexts chinese = {
        L"Miravel Token计算器V1.1",
        L"关于 MiravelToken",
        L"关于 MiravelToken(&A)...",
        L"产品ID",
        L"设备名称",
        {L"MQTT密码", L"API[用户调用]", L"API[群组调用]"},
        {L"设备Key", L"用户Key", L"分组Key"},
        L"版本:",
        L"设备名称：为空",
        L"日期超出范围：令牌的过期日期须在 1970-01-02 至 2106-02-07 之间",
    };
    static const DialogTexts english = {
        L"MiravelToken Calculator V1.1",
        L"About MiravelToken",
        L"&About MiravelToken...",
        L"Product ID",
        L"Device name",
        {L"MQTT password", L"API (as a user)", L"API (as a group)"},
        {L"Device key", L"User key", L"Group key"},
        L"Version: ",
        L"Device name: empty",
        L"date out of range: tokens expire from 1970-01-02 to 2106-02-07",
    };
    const char* language = std::getenv("MIRAVEL_WINE_LANG");
    return language == nullptr || std::string(language).rfind("zh", 0) == 0 ? chinese : english;
}

}  // namespace miraveltoken::test
