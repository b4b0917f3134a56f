// Number text: how every number is written for the operator and read back.
//
// All texts are UTF-8. The decimal separator is part of a NumberFormat value
// that every call is given: no process-wide setting, so two separators can be
// used side by side. No thousands separator is ever written or accepted.
#pragma once

#include <limits>
#include <string>
#include <string_view>

#include "errors.h"

// The numbers the operator sees depend on x87 80-bit arithmetic; another
// long double would silently compute other digits.
static_assert(std::numeric_limits<long double>::digits == 64,
              "poverka needs the x87 80-bit long double (64-bit significand)");

namespace poverka {

// Precision of FormatFixed and FormatGeneral, in significant digits.
inline constexpr int kFixedPrecision = 8;
inline constexpr int kGeneralPrecision = 15;
// Exponent digits are read only while the exponent read so far is below this.
inline constexpr int kExponentReadLimit = 500;

// Decimals that FormatFixed writes at most; a request beyond is clamped.
inline constexpr int kMaxFixedDecimals = 18;

// The separator that a regional-settings symbol selects: the symbol itself
// when it is exactly one character, "." otherwise.
std::string SeparatorFromLocaleSymbol(std::string_view symbol);

// How numbers are written and read: today only the decimal separator, one
// character as UTF-8. Built from the regional symbol:
//   NumberFormat::FromLocaleSymbol(",")  -> separator ","
//   NumberFormat::FromLocaleSymbol("")   -> separator "."
//   NumberFormat::FromLocaleSymbol("٫.") -> separator "." (not one character)
struct NumberFormat {
    std::string separator = ",";

    static NumberFormat FromLocaleSymbol(std::string_view symbol) {
        return NumberFormat{SeparatorFromLocaleSymbol(symbol)};
    }
    friend bool operator==(const NumberFormat&, const NumberFormat&) = default;
};

inline const NumberFormat kCommaFormat{","};
inline const NumberFormat kPointFormat{"."};

// Fixed notation, 8 significant digits, `decimals` places (0 to
// kMaxFixedDecimals; values outside are clamped into that range), half up on
// the 18-digit expansion of the exact double; scientific from 99999999,5 up.
//   FormatFixed(1482.2882, 2) == "1482,29"     FormatFixed(0.005, 2) == "0,01"
//   FormatFixed(2.675, 2)     == "2,67"        FormatFixed(-0.001, 2) == "0,00"
//   FormatFixed(12345678.9, 4) == "12345679,0000"
//   FormatFixed(123456789, 4)  == "1,2345679E8"
//   infinities "INF" / "-INF", a NaN "NAN".
std::string FormatFixed(double value, int decimals, const NumberFormat& format = kCommaFormat);

// 15 significant digits, trailing zeros removed, scientific when the decimal
// exponent is above 15 or below -3.
//   FormatGeneral(1551) == "1551"   FormatGeneral(0.00001234) == "1,234E-5"
//   FormatGeneral(0.0001) == "0,0001"
std::string FormatGeneral(double value, const NumberFormat& format = kCommaFormat);

// Plain decimal digits, "-" for negatives: 7 -> "7", 2005 -> "2005".
std::string FormatInteger(long long value);

// Reads a number: [blanks][sign][digits][separator[digits]][(E|e)[sign][digits]][blanks]
// where blanks are spaces (code 32) only, at least one digit or the separator
// must stand in the mantissa, and exponent digits are read while the exponent
// is below 500 (1E0999 reads, 1E5000 is invalid). Digits accumulate in long
// double; the result is scaled by the correctly rounded 10^n in long double.
//   ParseNumber(" 101,2 ") == 101.2L       ParseNumber("-,5") == -0.5L
//   ParseNumber("1E3") == 1000             ParseNumber("1.5") throws (with ",")
// "-0" and "-," give negative zero. Throws EConvertError for an invalid text
// and for a value beyond the long double range.
long double ParseNumber(std::string_view text, const NumberFormat& format = kCommaFormat);

// Rounds a long double to the double it is stored as; EOverflow when that is
// beyond the double range, EInvalidOp for a NaN. Underflow passes silently.
double StoreDouble(long double value);

// A text of the window's design, made with ",", written with the format's
// separator, so that the program never shows a number it cannot read back:
//   LocalDesignText("20,0", kPointFormat) == "20.0"
std::string LocalDesignText(std::string_view design, const NumberFormat& format);

// Removes leading and trailing characters of code 0..32; inner ones stay.
std::string TrimBlanks(std::string_view text);

struct Date {
    int day = 1;
    int month = 1;
    int year = 2000;
    friend bool operator==(const Date&, const Date&) = default;
};

// What a character typed into a number field becomes.
enum class KeyAction {
    Pass,     // inserted as typed (a digit, Backspace)
    Replace,  // the separator is inserted instead (see TypedKey::separator)
    Swallow,  // nothing is inserted
    Enter,    // Enter: blank text becomes "0", the focus moves on
};
struct TypedKey {
    KeyAction action = KeyAction::Swallow;
    std::string separator;  // for Replace: the separator to insert, UTF-8
};

// The key rules of the number fields, on one typed code point and the
// field's text before it:
//   '0'..'9', Backspace (8)    -> Pass
//   Enter (13)                 -> Enter
//   ',' or '.'                 -> Replace by the separator, or Swallow when
//                                 the text already holds one
//   anything else              -> Swallow
TypedKey FilterTypedKey(char32_t key, std::string_view fieldText, const NumberFormat& format);

// A text pasted or dropped into a number field, kept as typing it key by key
// would keep it: digits stay, ',' and '.' become the separator while the
// field holds none, everything else (Enter and Backspace included) is
// dropped. `before` and `after` are the field's text either side of the
// insertion. FilterPastedText("7a0.5", "", "", kCommaFormat) == "70,5".
std::string FilterPastedText(std::string_view pasted, std::string_view before,
                             std::string_view after, const NumberFormat& format);

}  // namespace poverka
