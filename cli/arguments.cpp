// The command line: a verb, its arguments and the few options.
#include "arguments.h"

#include "text.h"

#include <optional>
#include <string_view>

namespace pelvane::cli {

namespace {

// A whole word of digits in the given base, at most `limit`; nullopt when malformed,
// and `limit` + 1 for anything above it, however long.
std::optional<unsigned> ParseDigits(std::string_view digits, unsigned base, unsigned limit) {
    if (digits.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Letters are converted before the base is known to allow them, so this turns away "a" in
        // a decimal word and "2" after 0b.
        if (digit >= base) {
            return std::nullopt;
        }
        // Once the value has passed `limit` it stays at `limit` + 1, so a word of any length can't
        // overflow. The loop still runs on to check the remaining characters: with limit 15,
        // "9999" goes 9, 99, 16, 16, while "999z" is malformed rather than out of range.
        value = value > limit ? limit + 1 : value * base + digit;
    }
    // The last digit may have carried the value past `limit` with no further round to cap it: "99"
    // leaves the loop as 99 and comes out as 16 for limit 15.
    return value > limit ? limit + 1 : value;
}

// Decimal, 0x.. or 0b...
std::optional<unsigned> ParseNumber(std::string_view word, unsigned limit) {
    // A bare "0x" or "0b" is too short for a prefix and falls through to decimal, where its letter
    // makes it malformed. A leading zero alone doesn't mean octal: "010" is ten.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        return ParseDigits(word.substr(2), 16, limit);
    }
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'b' || word[1] == 'B')) {
        return ParseDigits(word.substr(2), 2, limit);
    }
    return ParseDigits(word, 10, limit);
}

// `parse` with a minus sign allowed: a negative number is out of range, as one above `limit`
// is ("mask -1" is a mask out of range, not an option).
template <typename Parse>
std::optional<unsigned> ParseSigned(std::string_view word, unsigned limit, Parse parse) {
    if (word.size() > 1 && word[0] == '-') {
        const std::optional<unsigned> magnitude = parse(word.substr(1), limit);
        if (!magnitude) {
            return std::nullopt;
        }
        // "-0" is plain zero; "-3" with limit 15 becomes 16, which the caller reports as out of
        // range.
        return *magnitude == 0 ? 0 : limit + 1;
    }
    return parse(word, limit);
}

// Decimal only, so "0x1" is malformed here though ParseMask takes it. Zero comes back as 0 and
// anything above 4 or negative as 5; the caller has to refuse both.
std::optional<unsigned> ParseOutput(std::string_view word) {
    return ParseSigned(word, 4, [](std::string_view digits, unsigned limit) {
        return ParseDigits(digits, 10, limit);
    });
}

std::optional<unsigned> ParseMask(std::string_view word) {
    return ParseSigned(word, 15, ParseNumber);
}

// A word that stands for a number, not an option: "-1" is a mask out of range.
bool IsNegativeNumber(std::string_view word) {
    // Only the first character after the minus is looked at, so "-1x" becomes an operand and is
    // reported as a bad number, not as an unknown option.
    return word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
}

// The user's own word, quoted back in a message.
std::string Quoted(std::string_view word) {
    return Printable(word);
}

// Starts from a fresh Parsed, so a verbose flag or half-built mask from the failed parse isn't
// returned with the error.
Parsed Fail(std::string error) {
    Parsed parsed;
    parsed.error = std::move(error);
    return parsed;
}

}  // namespace

// Sorts the words into options, place and operands first, and judges them only afterwards, so the
// error reported depends on the order of the checks below, not on the order of the words. The
// views collected here point into `words`, which must stay unchanged until the return.
Parsed ParseArguments(const std::vector<std::string>& words) {
    Parsed parsed;
    // Options may stand anywhere before "--"; every word after it is an operand.
    std::vector<std::string_view> operands;
    std::vector<std::string_view> options;
    std::optional<std::string_view> place;
    bool placeMissing = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && word == "--module") {
            // Its value is the next word, whatever it looks like.
            if (i + 1 < words.size()) {
                // Stepping `i` keeps the value from being sorted as a word of its own: in
                // "--module --help" the second word is a place, refused later, and no help is
                // given. When a place is given repeatedly, the last one counts.
                place = words[++i];
            } else {
                placeMissing = true;
            }
        } else if (!optionsEnded && word.starts_with("--module=")) {
            // Drops the 9 characters of "--module=". With nothing after them the place is set but
            // empty, and IsPlace refuses it.
            place = std::string_view(word).substr(9);
        } else if (!optionsEnded && word.size() > 1 && word[0] == '-' && !IsNegativeNumber(word)) {
            options.push_back(word);
        } else {
            operands.push_back(word);
        }
    }
    // Help and version get a pass of their own before any check, so they win even beside an
    // unknown option, a bad place or a missing command.
    for (std::string_view option : options) {
        if (option == "-h" || option == "--help") {
            parsed.ok = true;
            parsed.request.command = Command::Help;
            return parsed;
        }
        if (option == "-V" || option == "--version") {
            parsed.ok = true;
            parsed.request.command = Command::Version;
            return parsed;
        }
    }
    for (std::string_view option : options) {
        if (option == "-v" || option == "--verbose") {
            parsed.request.verbose = true;
        } else {
            return Fail(Format(_("unknown option: %s"), Quoted(option).c_str()));
        }
    }
    if (placeMissing) {
        return Fail(_("--module needs a PLACE"));
    }
    if (place) {
        if (!IsPlace(*place)) {
            return Fail(Format(_("not a place on the bus: %s (a place is written as 1-2 or 3-1.4)"),
                               Quoted(*place).c_str()));
        }
        parsed.request.place = std::string(*place);
    }
    if (operands.empty()) {
        return Fail(_("no command given"));
    }
    const std::string_view verb = operands.front();
    const std::vector<std::string_view> rest(operands.begin() + 1, operands.end());
    Request& request = parsed.request;
    if (verb == "set") {
        request.command = Command::Set;
        for (std::string_view word : rest) {
            const std::optional<unsigned> output = ParseOutput(word);
            if (!output) {
                return Fail(Format(_("not an output number: %s"), Quoted(word).c_str()));
            }
            if (*output < 1 || *output > 4) {
                return Fail(
                    Format(_("no such output: %s (outputs are 1 to 4)"), Quoted(word).c_str()));
            }
            // Bit 0 is output 1, so "set 1 3" gives 1 | 4 = 5. Naming an output twice changes
            // nothing.
            request.mask |= static_cast<std::uint8_t>(1u << (*output - 1));
        }
    } else if (verb == "mask") {
        request.command = Command::Mask;
        if (rest.empty()) {
            return Fail(_("mask needs a VALUE"));
        }
        if (rest.size() > 1) {
            return Fail(Format(_("too many arguments: %s"), Quoted(rest[1]).c_str()));
        }
        const std::optional<unsigned> value = ParseMask(rest[0]);
        if (!value) {
            return Fail(Format(_("not a number: %s"), Quoted(rest[0]).c_str()));
        }
        if (*value > 15) {
            return Fail(Format(_("mask out of range: %s (0 to 15)"), Quoted(rest[0]).c_str()));
        }
        request.mask = static_cast<std::uint8_t>(*value);
    } else if (verb == "check" || verb == "list") {
        request.command = verb == "check" ? Command::Check : Command::List;
        if (!rest.empty()) {
            return Fail(Format(_("too many arguments: %s"), Quoted(rest[0]).c_str()));
        }
    } else {
        return Fail(Format(_("unknown command: %s"), Quoted(verb).c_str()));
    }
    parsed.ok = true;
    return parsed;
}

// Accepts a number, a dash, then one to seven numbers separated by dots. For "3-1.4", `at` moves
// to 1 (the dash), 3 (the dot) and 5, the end of the text.
bool IsPlace(std::string_view text) {
    // A number of 1 to 3 digits without a leading zero, at `at`; its end, or npos.
    auto number = [&](std::size_t at) {
        std::size_t end = at;
        // Reads up to a fourth digit so that "1234" shows a length of 4 and is refused, rather
        // than passing as "123".
        while (end < text.size() && end - at < 4 && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        const std::size_t length = end - at;
        return length == 0 || length > 3 || (length > 1 && text[at] == '0') ? std::string_view::npos
                                                                            : end;
    };
    std::size_t at = number(0);
    if (at == std::string_view::npos || at == text.size() || text[at] != '-') {
        return false;
    }
    for (int ports = 0; ports < 7; ++ports) {
        at = number(at + 1);
        if (at == std::string_view::npos) {
            return false;
        }
        if (at == text.size()) {
            return true;
        }
        if (text[at] != '.') {
            return false;
        }
    }
    // Reached when a seventh number after the dash is followed by yet another dot.
    return false;
}

// Lowest bit first: mask 5 gives "1=on 2=off 3=on 4=off". Bits above the fourth are ignored.
std::string DescribeOutputs(std::uint8_t mask) {
    std::string text;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            text += ' ';
        }
        text += std::to_string(k + 1);
        text += (mask >> k) & 1 ? "=on" : "=off";
    }
    return text;
}

}  // namespace pelvane::cli
