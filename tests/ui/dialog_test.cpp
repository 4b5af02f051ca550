// The dialog program under test: its controls driven from outside, its results read back.
#include <gtest/gtest.h>

#include <ctime>

#include <miraveltoken/expiry.h>
#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>

#include "dialog_session.h"
#include "expected_texts.h"
#include "resource.h"
#include "sample_tokens.h"
#include "winfx.h"

namespace miraveltoken::test {
namespace {

using winfx::Narrow;
using winfx::Widen;

// Each test opens a DialogSession of its own, so no text, selection or date carries over from one
// test to the next. A test sets controls, has the dialog compute, and reads the result field back
// as text. What it should read comes from a fixed token, from EngineToken, which builds the token
// with the engine from the texts shown, or from ExpectedTexts. For refusals, ProgramMessage
// rebuilds the message from the program's own string table. Tests that compare with kDefaults must
// pick 2023-10-23 first, as the dialog opens on a date that moves with the clock.
const std::wstring kKey = Widen(kPlaceholderKey);

// The program's own string-table entry, to check that a refusal shows the message meant for it.
std::wstring ProgramString(UINT id) {
    // Loading the program as a data file maps it for its resources without running any of its
    // code.
    HMODULE module =
        ::LoadLibraryExW(DialogSession::ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    const wchar_t* text = nullptr;
    // With a buffer size of 0, LoadStringW stores a pointer to the resource itself and returns its
    // length. That text need not end in a null, so the length is needed to copy it.
    const int length = ::LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
    // The copy has to be made before FreeLibrary, which ends the mapping that text points into. An
    // entry that does not exist has length 0 and gives an empty string, which ProgramMessage uses
    // to tell whether the problem texts are translated.
    std::wstring result = length > 0 ? std::wstring(text, static_cast<std::size_t>(length)) : L"";
    ::FreeLibrary(module);
    return result;
}

// The message the program means for a refusal of the field labelled label: the text of the code
// in the language of its resources (its translation, or the engine's English), the field named by
// its label.
std::wstring ProgramMessage(ProblemCode code, const std::wstring& label) {
    // An empty IDS_PROBLEMS_TRANSLATED selects the engine's text. Otherwise the translations must
    // stand in the order of the ProblemCode values, as the code's number is added to
    // IDS_PROBLEM_FIRST.
    const std::string text =
        ProgramString(IDS_PROBLEMS_TRANSLATED).empty()
            ? std::string(InfoOf(code).text)
            : Narrow(ProgramString(IDS_PROBLEM_FIRST + static_cast<UINT>(code)));
    EXPECT_FALSE(text.empty()) << InfoOf(code).name;
    // The subject entry must contain %1, the two characters that the label replaces.
    std::wstring subject = ProgramString(IDS_PROBLEM_SUBJECT);
    subject.replace(subject.find(L"%1"), 2, label);
    // The refusal is built with Field::None, so the subject argument is overwritten below with the
    // label the dialog shows.
    ProblemArguments arguments = ArgumentsOf(ProblemOf(Refusal{code, Field::None}), {});
    for (auto& [name, value] : arguments) {
        if (name == "subject") {
            value = Narrow(subject);
        }
    }
    return Widen(FillTemplate(text, arguments));
}

// The engine's token for what the dialog shows, built here without the dialog.
std::wstring EngineToken(const DialogSession& session, const SYSTEMTIME& date) {
    // The texts are taken as shown, without trimming, so the fields must have no outer blanks if
    // this token is to equal the dialog's.
    const std::string fields[] = {
        Narrow(session.text(IDC_PRODUCT_ID)), Narrow(session.text(IDC_DEVICE_NAME)),
        Narrow(session.text(IDC_USER_ID)),    Narrow(session.text(IDC_PROJECT_ID)),
        Narrow(session.text(IDC_GROUP_ID)),   Narrow(session.text(IDC_KEY)),
    };
    Request request;
    // The selection is used as an index, so kAppTypes must keep the order of the list, and an
    // entry must be selected: CB_GETCURSEL gives -1 when none is.
    request.type = kAppTypes[::SendMessageW(session.item(IDC_APP_TYPE), CB_GETCURSEL, 0, 0)].type;
    request.method = *MethodFromName(Narrow(session.text(IDC_METHOD)));
    request.productId = fields[0];
    request.deviceName = fields[1];
    request.userId = fields[2];
    request.projectId = fields[3];
    request.groupId = fields[4];
    request.key = fields[5];
    // This check also does work: ExpiryFromDate fills request.et, which MakeToken needs.
    EXPECT_EQ(ExpiryFromDate({date.wYear, date.wMonth, date.wDay}, request.et), DateCheck::Ok);
    const TokenResult result = MakeToken(request);
    EXPECT_TRUE(result.ok()) << Describe(result.refusal);
    return Widen(result.token.text);
}

// The token expected for the opening field texts, type and method with the date 2023-10-23.
const std::wstring kDefaults = Widen(kDefaultsToken);

TEST(Dialog, OpensInItsOpeningState) {
    DialogSession session;
    EXPECT_EQ(session.text(IDC_PRODUCT_ID), L"TQ5378xxxx");
    EXPECT_EQ(session.text(IDC_DEVICE_NAME), L"xxx-0001");
    EXPECT_EQ(session.text(IDC_KEY), kKey);
    EXPECT_EQ(session.text(IDC_METHOD), L"md5");
    const DialogTexts& texts = ExpectedTexts();
    EXPECT_EQ(session.text(IDC_APP_TYPE), texts.appTypes[0]);
    EXPECT_EQ(session.text(IDC_KEY_LABEL), texts.keyLabels[0]);
    EXPECT_EQ(session.text(IDC_VERSION_LABEL), std::wstring(texts.versionLabel) + L"2018-10-31");
    EXPECT_EQ(session.text(IDC_PRODUCT_ID_LABEL), texts.productIdLabel);
    EXPECT_EQ(session.text(IDC_DEVICE_NAME_LABEL), texts.deviceNameLabel);
    EXPECT_EQ(session.text(IDC_RESULT), L"");
    EXPECT_EQ(::SendMessageW(session.item(IDC_METHOD), CB_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(::SendMessageW(session.item(IDC_APP_TYPE), CB_GETCOUNT, 0, 0), 3);
    EXPECT_TRUE(session.enabled(IDC_PRODUCT_ID));
    EXPECT_TRUE(session.enabled(IDC_DEVICE_NAME));
    for (int id : {IDC_USER_ID, IDC_PROJECT_ID, IDC_GROUP_ID}) {
        EXPECT_FALSE(session.enabled(id)) << id;
        EXPECT_EQ(session.text(id), L"") << id;
    }
    // The picker should open 365 days ahead: 365 × 86400 = 31536000 seconds. The date is compared
    // in local time, where tm_year counts from 1900 and tm_mon from 0.
    const std::time_t later = std::time(nullptr) + 31536000;
    std::tm local{};
    localtime_s(&local, &later);
    const SYSTEMTIME picked = session.pickedDate();
    EXPECT_EQ(picked.wYear, local.tm_year + 1900);
    EXPECT_EQ(picked.wMonth, local.tm_mon + 1);
    EXPECT_EQ(picked.wDay, local.tm_mday);
    EXPECT_EQ(session.close(), 0u);
}

// DialogSession removes this variable unless it is given, so the key seen by the other tests does
// not depend on the machine's environment.
TEST(Dialog, DefaultKeyComesFromTheEnvironmentWhenSet) {
    DialogSession session(Environment{{L"MIRAVELTOKEN_KEY", L"c2V0dGluZw=="}});
    EXPECT_EQ(session.text(IDC_KEY), L"c2V0dGluZw==");
}

TEST(Dialog, SwitchingTypesEnablesTheirFieldsAndKeepsTypedText) {
    DialogSession session;
    struct Row {
        int selection;
        bool product, device, user, project, group;
        const wchar_t* version;
    };
    // The dialog opens on entry 0, so going 2, 1, 0 makes each step a real change and ends by
    // returning to the opening type.
    const Row rows[] = {
        {2, false, false, false, true, true, L"2020-05-29"},
        {1, false, false, true, false, false, L"2020-05-29"},
        {0, true, true, false, false, false, L"2018-10-31"},
    };
    const DialogTexts& texts = ExpectedTexts();
    // One text goes into a field that is enabled at this point and one into a field that is
    // disabled. Both must survive while their fields are switched on and off.
    session.setText(IDC_PRODUCT_ID, L"typed product");
    session.setText(IDC_GROUP_ID, L"typed group");
    for (const Row& row : rows) {
        session.selectEntry(IDC_APP_TYPE, row.selection);
        SCOPED_TRACE(row.selection);
        EXPECT_EQ(session.text(IDC_APP_TYPE), texts.appTypes[row.selection]);
        EXPECT_EQ(session.enabled(IDC_PRODUCT_ID), row.product);
        EXPECT_EQ(session.enabled(IDC_DEVICE_NAME), row.device);
        EXPECT_EQ(session.enabled(IDC_USER_ID), row.user);
        EXPECT_EQ(session.enabled(IDC_PROJECT_ID), row.project);
        EXPECT_EQ(session.enabled(IDC_GROUP_ID), row.group);
        EXPECT_EQ(session.text(IDC_KEY_LABEL), texts.keyLabels[row.selection]);
        EXPECT_EQ(session.text(IDC_VERSION_LABEL), std::wstring(texts.versionLabel) + row.version);
        EXPECT_EQ(session.text(IDC_PRODUCT_ID), L"typed product");
        EXPECT_EQ(session.text(IDC_GROUP_ID), L"typed group");
    }
}

TEST(Dialog, ComputeGivesTheEnginesTokenAndComputingAgainTheSame) {
    DialogSession session;
    ASSERT_TRUE(session.pickDate(2023, 10, 23));
    session.compute();
    EXPECT_EQ(session.text(IDC_RESULT), kDefaults);
    // The second run shows that the result is replaced, not appended to.
    session.compute();
    EXPECT_EQ(session.text(IDC_RESULT), kDefaults);

    // Every method and type, and a Chinese device name that must reach the token as UTF-8.
    session.setText(IDC_DEVICE_NAME, L"设备-01");
    // These three fields are disabled while the first type is selected; their texts wait there
    // until the loop reaches the types that use them.
    session.setText(IDC_USER_ID, L"42");
    session.setText(IDC_PROJECT_ID, L"p");
    session.setText(IDC_GROUP_ID, L"g");
    for (int type = 0; type < 3; ++type) {
        for (int method = 0; method < 3; ++method) {
            session.selectEntry(IDC_APP_TYPE, type);
            session.selectEntry(IDC_METHOD, method);
            session.compute();
            // The expected token is built from the fields as they stand now, so all nine pairs of
            // type and method are checked without a table of tokens.
            EXPECT_EQ(session.text(IDC_RESULT), EngineToken(session, session.pickedDate()))
                << type << " " << method;
        }
    }
    session.selectEntry(IDC_APP_TYPE, 0);
    session.compute();
    // The slashes appear as %2F while the device name stays readable. Finding the name in wide
    // text also shows that it came through the conversions to and from the engine unharmed.
    EXPECT_NE(session.text(IDC_RESULT).find(L"%2Fdevices%2F设备-01&et="), std::wstring::npos);
}

TEST(Dialog, ComputeTrimsEveryFieldButKeepsInnerSpaces) {
    DialogSession session;
    ASSERT_TRUE(session.pickDate(2023, 10, 23));
    session.setText(IDC_PRODUCT_ID, L"  TQ5378xxxx\t");
    session.setText(IDC_DEVICE_NAME, L" xxx-0001  ");
    session.setText(IDC_KEY, L"  " + kKey + L" ");
    session.compute();
    // Equality with the token of the untouched fields proves that none of the added blanks reached
    // it.
    EXPECT_EQ(session.text(IDC_RESULT), kDefaults);

    session.selectEntry(IDC_APP_TYPE, 1);
    session.setText(IDC_USER_ID, L" a b ");
    session.compute();
    // rfind with position 0 can match only at the start, so this tests a prefix. The outer blanks
    // of " a b " are gone and the inner one is written as %20.
    EXPECT_EQ(session.text(IDC_RESULT).rfind(L"version=2020-05-29&res=userid%2Fa%20b&et=", 0), 0u)
        << Narrow(session.text(IDC_RESULT));
}

TEST(Dialog, EnterComputesAndTheDialogStaysOpen) {
    DialogSession session;
    ASSERT_TRUE(session.pickDate(2023, 10, 23));
    ::PostMessageW(session.item(IDC_DEVICE_NAME), WM_KEYDOWN, VK_RETURN, 0);
    // The key press is posted so that it passes through the program's message loop, and it is
    // handled at some later moment. The result starts empty, so its first text marks the end of
    // the wait, at most 200 × 50 ms, or about 10 seconds, of sleeping.
    for (int i = 0; i < 200 && session.text(IDC_RESULT).empty(); ++i) {
        ::Sleep(50);
    }
    EXPECT_EQ(session.text(IDC_RESULT), kDefaults);
    EXPECT_TRUE(::IsWindow(session.dialog()));
    EXPECT_EQ(session.close(), 0u);
}

// The zone is passed in the environment, so each one needs a program of its own. 1697990400 is
// 2023-10-22 16:00 UTC, which is midnight on 2023-10-23 at UTC+8. If local midnight were used,
// JST-9 would give 3600 less, 1697986800.
TEST(Dialog, ExpiryIsMidnightChinaStandardTimeInEveryTimeZone) {
    for (const wchar_t* tz : {L"UTC0", L"PST8PDT", L"CST-8", L"JST-9", L"NZST-12NZDT"}) {
        DialogSession session(Environment{{L"TZ", tz}});
        ASSERT_TRUE(session.pickDate(2023, 10, 23));
        session.compute();
        EXPECT_NE(session.text(IDC_RESULT).find(L"&et=1697990400&"), std::wstring::npos)
            << Narrow(tz);
    }
}

TEST(Dialog, DatePickerOffersOnlyDatesThatFitAToken) {
    DialogSession session;
    struct Case {
        WORD year, month, day;
        std::uint32_t et;
    };
    // These are the first and last days whose midnight at UTC+8 fits an unsigned 32-bit time.
    // 1970-01-01 would give -28800, and 2106-02-08 would give 4295001600, above the maximum of
    // 4294967295.
    for (const Case& c : {Case{1970, 1, 2, 57600u}, Case{2106, 2, 7, 4294915200u}}) {
        ASSERT_TRUE(session.pickDate(c.year, c.month, c.day));
        session.compute();
        EXPECT_NE(session.text(IDC_RESULT).find(L"&et=" + std::to_wstring(c.et) + L"&"),
                  std::wstring::npos);
    }
    ASSERT_TRUE(session.pickDate(2023, 10, 23));
    // Outside the range the picker refuses the date or keeps to its bounds.
    for (const Case& c : {Case{1950, 6, 1, 0}, Case{1970, 1, 1, 0}, Case{2106, 2, 8, 0}}) {
        // The return value is ignored because refusing the date and moving to a bound are both
        // acceptable. What counts is that the date shown afterwards can go into a token.
        session.pickDate(c.year, c.month, c.day);
        const SYSTEMTIME picked = session.pickedDate();
        EXPECT_EQ(CheckExpiryDate({picked.wYear, picked.wMonth, picked.wDay}), DateCheck::Ok)
            << c.year << " shown as " << picked.wYear << "-" << picked.wMonth << "-" << picked.wDay;
    }
}

TEST(Dialog, RefusalsShowTheirMessageAndKeepThePreviousToken) {
    DialogSession session;
    ASSERT_TRUE(session.pickDate(2023, 10, 23));
    session.compute();
    // Without a known token in the result field, the later checks that it stays unchanged would
    // prove nothing.
    ASSERT_EQ(session.text(IDC_RESULT), kDefaults);
    const std::wstring device = ExpectedTexts().deviceNameLabel;
    const std::wstring product = ExpectedTexts().productIdLabel;
    const std::wstring key = session.text(IDC_KEY_LABEL);
    // One message as this language writes it; the rest are the program's texts of their codes.
    EXPECT_EQ(ProgramMessage(ProblemCode::EmptyIdentifier, device),
              ExpectedTexts().deviceNameEmpty);
    struct Case {
        int edit;
        std::wstring text;
        std::wstring message;
    };
    // Each case spoils one field. "YWJ" is not a whole group of four, "YW-j" has a character
    // outside the standard Base64 alphabet, and 84 letters A are well-formed Base64 for 63 bytes,
    // so only their length is at fault. The tab in "a\tb" is an inner one, which trimming leaves,
    // and the blank before the key must not hide that the device name is the key.
    const Case cases[] = {
        {IDC_KEY, L"", ProgramMessage(ProblemCode::EmptyKey, key)},
        {IDC_KEY, L"   ", ProgramMessage(ProblemCode::EmptyKey, key)},
        {IDC_KEY, L"YWJ", ProgramMessage(ProblemCode::KeyNotBase64, key)},
        {IDC_KEY, L"YW-j", ProgramMessage(ProblemCode::KeyNotBase64, key)},
        {IDC_KEY, std::wstring(84, L'A'), ProgramMessage(ProblemCode::KeyTooLong, key)},
        {IDC_KEY, std::wstring(300, L'A'), ProgramMessage(ProblemCode::KeyTooLong, key)},
        {IDC_DEVICE_NAME, std::wstring(500, L'd'),
         ProgramMessage(ProblemCode::StringToSignTooLong, device)},
        {IDC_DEVICE_NAME, L"  ", ProgramMessage(ProblemCode::EmptyIdentifier, device)},
        {IDC_PRODUCT_ID, L"", ProgramMessage(ProblemCode::EmptyIdentifier, product)},
        {IDC_PRODUCT_ID, L"a/b", ProgramMessage(ProblemCode::IdentifierHasSlash, product)},
        {IDC_PRODUCT_ID, L"a\tb", ProgramMessage(ProblemCode::IdentifierNotText, product)},
        {IDC_DEVICE_NAME, L" " + kKey, ProgramMessage(ProblemCode::IdentifierIsKey, device)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.message));
        const std::wstring previous = session.text(c.edit);
        session.setText(c.edit, c.text);
        // The handler stays inside the message box until it is closed, and takeMessageBox closes
        // it only afterwards, so waiting for the handler here would block.
        session.computeAsync();
        EXPECT_EQ(session.takeMessageBox(), c.message);
        // A brace left in the message would be a placeholder that was not filled in.
        EXPECT_EQ(c.message.find_first_of(L"{}"), std::wstring::npos);
        EXPECT_EQ(session.text(IDC_RESULT), kDefaults);
        // Restoring the text leaves the next case with a single wrong field, so its message cannot
        // come from this one.
        session.setText(c.edit, previous);
    }
}

TEST(Dialog, AboutBoxOpensFromTheWindowMenuAndCloses) {
    DialogSession session;
    // A text other than the opening one shows later that the dialog kept its contents while the
    // box was open.
    session.setText(IDC_DEVICE_NAME, L"kept");
    ::PostMessageW(session.dialog(), WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    const HWND about = session.waitForWindow(ExpectedTexts().aboutCaption);
    ASSERT_NE(about, nullptr);
    EXPECT_FALSE(::IsWindowEnabled(session.dialog())) << "the About box is modal";
    ::PostMessageW(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    // The OK press is posted, so the box closes some time later; the wait sleeps for about 10
    // seconds at most.
    for (int i = 0; i < 200 && ::IsWindow(about); ++i) {
        ::Sleep(50);
    }
    EXPECT_FALSE(::IsWindow(about));
    EXPECT_TRUE(::IsWindowEnabled(session.dialog()));
    EXPECT_EQ(session.text(IDC_DEVICE_NAME), L"kept");
}

// Wine answers WM_GETICON and WM_QUERYDRAGICON from another process with 0, so the icon handle
// itself cannot be read from here; minimising and restoring must leave the dialog working.
TEST(Dialog, MinimisesRestoresAndClosesFromTheWindowMenu) {
    DialogSession session;
    ::SendMessageW(session.dialog(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
    // The command was sent, not posted, so it has been handled by now and the state can be read
    // without polling.
    EXPECT_TRUE(::IsIconic(session.dialog()));
    ::SendMessageW(session.dialog(), WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_FALSE(::IsIconic(session.dialog()));
    ASSERT_TRUE(session.pickDate(2023, 10, 23));
    session.compute();
    EXPECT_EQ(session.text(IDC_RESULT), kDefaults);
    ::PostMessageW(session.dialog(), WM_SYSCOMMAND, SC_CLOSE, 0);
    // The menu has already asked the program to close, so this only waits. A program still running
    // would give STILL_ACTIVE, so 0 proves both that it ended and that it ended normally.
    EXPECT_EQ(session.waitForExit(), 0u);
}

}  // namespace
}  // namespace miraveltoken::test
