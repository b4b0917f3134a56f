/*
 * Pins down the exact wording of error boxes, application titles and error kinds by direct calls,
 * so the cases share no state and need no order.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "errors.h"

using namespace poverka;

// Only the last character decides: '!', ')', '%', the apostrophe and the space sort below the
// point and stay bare. The last byte of "Ошибка" is 0xB0, negative as a signed char, so a
// comparison of bytes has to be unsigned.
TEST(ErrorBox, FullStopFollowsALastCharacterAboveThePoint) {
    struct Row {
        const char* message;
        const char* shown;
    } rows[] = {
        {"Floating point overflow", "Floating point overflow."},
        {"'' is not a valid floating point value", "'' is not a valid floating point value."},
        {"Printing in progress", "Printing in progress."},
        {"Code: 5", "Code: 5."},
        {"Ошибка", "Ошибка."},
        {"done.", "done."},
        {"stop!", "stop!"},
        {"(x)", "(x)"},
        {"50%", "50%"},
        {"'quoted'", "'quoted'"},
        {"trailing ", "trailing "},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(ErrorBoxText(row.message), row.shown) << row.message;
}

// The folder ends at either kind of slash and the name at its first point. A name all in capitals
// keeps only the first: PROJECT1 gives Project1, while poverka keeps its small p.
TEST(ErrorBox, ApplicationTitleFromTheProgramFileName) {
    EXPECT_EQ(ApplicationTitle("VERIFY.EXE"), "Verify");
    EXPECT_EQ(ApplicationTitle("my.tool.exe"), "my");
    EXPECT_EQ(ApplicationTitle("/usr/bin/poverka"), "poverka");
    EXPECT_EQ(ApplicationTitle("C:\\Lab\\PROJECT1.EXE"), "Project1");
    EXPECT_EQ(ApplicationTitle("/opt/Poverka"), "Poverka");
}

TEST(ErrorBox, MessagesOfTheErrorKinds) {
    EXPECT_STREQ(EConvertError("1 2").what(), "'1 2' is not a valid floating point value");
    EXPECT_STREQ(EOverflow().what(), "Floating point overflow");
    EXPECT_STREQ(EZeroDivide().what(), "Floating point division by zero");
    EXPECT_STREQ(EInvalidOp().what(), "Invalid floating point operation");
    EXPECT_STREQ(ELineInsertionError().what(), "RichEdit line insertion error");
    // The window shows every failure it catches as the base kind.
    static_assert(std::is_base_of_v<EPoverkaError, EIncompleteBlock>);
    static_assert(std::is_base_of_v<EPoverkaError, EPrinterError>);
}
