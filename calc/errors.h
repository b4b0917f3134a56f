// Failure kinds of the calculator. There are no error codes: every failure is
// one of these exceptions, and the window shows its message in the error box.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace poverka {

// Base of every failure that the window reports to the operator.
class EPoverkaError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A text that is not a number: "'<text>' is not a valid floating point value",
// with the whole text as it was given, untrimmed.
class EConvertError : public EPoverkaError {
  public:
    explicit EConvertError(std::string_view text);
};

// A value beyond the double range at the moment it is stored.
class EOverflow : public EPoverkaError {
  public:
    EOverflow();
};

class EZeroDivide : public EPoverkaError {
  public:
    EZeroDivide();
};

class EInvalidOp : public EPoverkaError {
  public:
    EInvalidOp();
};

// The report store cannot take another line.
class ELineInsertionError : public EPoverkaError {
  public:
    ELineInsertionError();
};

// A report block whose reference values could not be computed: the message
// names the missing readings.
class EIncompleteBlock : public EPoverkaError {
  public:
    using EPoverkaError::EPoverkaError;
};

// A block asked for while a field shows a text that is not the number stored
// for it: `Field()` is the first such field in tab order (an InputField).
class EFieldNotStored : public EIncompleteBlock {
  public:
    EFieldNotStored(const std::string& message, int field)
        : EIncompleteBlock(message), field_(field) {}
    int Field() const { return field_; }

  private:
    int field_;
};

// A click for a block when nothing was typed since the last one was taken.
class EBlockAlreadyTaken : public EPoverkaError {
  public:
    using EPoverkaError::EPoverkaError;
};

// Printing failures ("There is no default printer currently selected", ...).
class EPrinterError : public EPoverkaError {
  public:
    using EPoverkaError::EPoverkaError;
};

inline constexpr std::string_view kOverflowMessage = "Floating point overflow";
inline constexpr std::string_view kZeroDivideMessage = "Floating point division by zero";
inline constexpr std::string_view kInvalidOpMessage = "Invalid floating point operation";
inline constexpr std::string_view kLineInsertionMessage = "RichEdit line insertion error";

// The error box's text: a full stop is appended when the message is not empty
// and its last character (a code point of the UTF-8 text) comes after "." in
// code order. "Floating point overflow" -> "Floating point overflow.";
// "Printing in progress" -> "Printing in progress."; "x!" and "50%" unchanged.
std::string ErrorBoxText(std::string_view message);

// The application title from the program file's path: the file name cut
// before its first ".", the first character kept, every later character
// lower-cased. "C:\\bin\\VERIFY.EXE" -> "Verify"; "my.tool.exe" -> "my".
std::string ApplicationTitle(std::string_view programPath);

}  // namespace poverka
