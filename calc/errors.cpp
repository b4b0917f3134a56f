#include "errors.h"

#include <cstdint>

namespace poverka {

namespace {

std::string ConvertMessage(std::string_view text) {
    constexpr std::string_view kTail = "' is not a valid floating point value";
    std::string message;
    message.reserve(text.size() + kTail.size() + 1);
    message += '\'';
    message.append(text);
    message.append(kTail);
    return message;
}

}  // namespace

EConvertError::EConvertError(std::string_view text) : EPoverkaError(ConvertMessage(text)) {}

EOverflow::EOverflow() : EPoverkaError(std::string(kOverflowMessage)) {}
EZeroDivide::EZeroDivide() : EPoverkaError(std::string(kZeroDivideMessage)) {}
EInvalidOp::EInvalidOp() : EPoverkaError(std::string(kInvalidOpMessage)) {}
ELineInsertionError::ELineInsertionError() : EPoverkaError(std::string(kLineInsertionMessage)) {}

namespace {

// Start of the last UTF-8 character of a non-empty text.
std::size_t LastCharStart(std::string_view s) {
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::string ErrorBoxText(std::string_view message) {
    std::string text(message);
    if (message.empty()) return text;
    // Any multi-byte character is a code point above '.', like a letter.
    const auto last = static_cast<unsigned char>(message[LastCharStart(message)]);
    if (last > '.') text += '.';
    return text;
}

std::string ApplicationTitle(std::string_view programPath) {
    const std::size_t slash = programPath.find_last_of("/\\");
    std::string_view name =
        slash == std::string_view::npos ? programPath : programPath.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    std::string title(name);
    // Only ASCII letters change case: program names are ASCII in practice and
    // a byte-wise lower-casing must not break a UTF-8 sequence.
    for (std::size_t i = 1; i < title.size(); ++i) {
        if (title[i] >= 'A' && title[i] <= 'Z') title[i] = static_cast<char>(title[i] - 'A' + 'a');
    }
    return title;
}

}  // namespace poverka
