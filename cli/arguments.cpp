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
        if (digit >= base) {
            return std::nullopt;
        }
        value = value > limit ? limit + 1 : value * base + digit;
    }
    return value > limit ? limit + 1 : value;
}

// Decimal, 0x.. or 0b...
std::optional<unsigned> ParseNumber(std::string_view word, unsigned limit) {
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        return ParseDigits(word.substr(2), 16, limit);
    }
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'b' || word[1] == 'B')) {
        return ParseDigits(word.substr(2), 2, limit);
    }
    return ParseDigits(word, 10, limit);
}

Parsed Fail(std::string error) {
    Parsed parsed;
    parsed.error = std::move(error);
    return parsed;
}

}  // namespace

Parsed ParseArguments(const std::vector<std::string>& words) {
    Parsed parsed;
    std::vector<std::string_view> operands;
    for (const std::string& word : words) {
        if (word == "-h" || word == "--help") {
            parsed.ok = true;
            parsed.request.command = Command::Help;
            return parsed;
        }
        if (word == "-V" || word == "--version") {
            parsed.ok = true;
            parsed.request.command = Command::Version;
            return parsed;
        }
    }
    for (const std::string& word : words) {
        if (word == "-v" || word == "--verbose") {
            parsed.request.verbose = true;
        } else if (word.size() > 1 && word[0] == '-') {
            return Fail(Format(_("unknown option: %s"), word.c_str()));
        } else {
            operands.push_back(word);
        }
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
            const std::optional<unsigned> output = ParseDigits(word, 10, 4);
            if (!output) {
                return Fail(Format(_("not an output number: %s"), std::string(word).c_str()));
            }
            if (*output < 1 || *output > 4) {
                return Fail(Format(_("no such output: %s (outputs are 1 to 4)"),
                                   std::string(word).c_str()));
            }
            request.mask |= static_cast<std::uint8_t>(1u << (*output - 1));
        }
    } else if (verb == "mask") {
        request.command = Command::Mask;
        if (rest.empty()) {
            return Fail(_("mask needs a VALUE"));
        }
        if (rest.size() > 1) {
            return Fail(Format(_("too many arguments: %s"), std::string(rest[1]).c_str()));
        }
        const std::optional<unsigned> value = ParseNumber(rest[0], 15);
        if (!value) {
            return Fail(Format(_("not a number: %s"), std::string(rest[0]).c_str()));
        }
        if (*value > 15) {
            return Fail(Format(_("mask out of range: %s (0 to 15)"), std::string(rest[0]).c_str()));
        }
        request.mask = static_cast<std::uint8_t>(*value);
    } else if (verb == "check") {
        request.command = Command::Check;
        if (!rest.empty()) {
            return Fail(Format(_("too many arguments: %s"), std::string(rest[0]).c_str()));
        }
    } else {
        return Fail(Format(_("unknown command: %s"), std::string(verb).c_str()));
    }
    parsed.ok = true;
    return parsed;
}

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
