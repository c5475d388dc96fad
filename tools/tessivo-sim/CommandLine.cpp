/*
 * Turns a command's argument list into checked values and a device choice. ReadOptions walks the
 * list once, hands the command's own options to the take callback and keeps the rest for
 * ParseDescribeArguments after the loop. SplitOption and TakeOptionValue settle which text is an
 * option's value, and the option parsers check such a value, the numeric ones through ParseNumber.
 * A refusal is a false return with its reason in *error, except from ParseNumber, whose callers
 * word their own.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tessivo_sim {

OptionArgument SplitOption(const std::string& arg) {
    OptionArgument option;
    const size_t equals = arg.find('=');
    // Only a leading "--" makes '=' a separator, so a plain argument such as "a=b" stays whole as
    // its own name.
    option.InlineValue = arg.rfind("--", 0) == 0 && equals != std::string::npos;
    option.Name = option.InlineValue ? arg.substr(0, equals) : arg;
    if (option.InlineValue) option.Value = arg.substr(equals + 1);
    return option;
}

bool TakeOptionValue(const std::vector<std::string>& args, size_t* i, OptionArgument* option, std::string* error) {
    if (option->InlineValue) return true;
    if (*i + 1 >= args.size()) {
        *error = option->Name + " needs a value";
        return false;
    }
    // Moving *i here lets the caller's own ++i step past the value. The next argument is taken
    // whatever it looks like: "--in --out" gives the value "--out".
    option->Value = args[++*i];
    return true;
}

bool ParseNumber(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "48k" ends short of the text and is
    // refused; isfinite turns down "nan" and an overflow such as "1e999". *value is written even
    // then, which is why callers parse into a local.
    return end == text.c_str() + text.size() && std::isfinite(*value);
}

bool ParseRateOption(const std::string& value, std::optional<uint32_t>* rate, std::string* error) {
    double number = 0;
    if (!ParseNumber(value, &number) || number < 1 || number > kMaxRate || number != std::floor(number)) {
        *error = "--rate: '" + value + "' is not a rate in Hz up to " + std::to_string(kMaxRate);
        return false;
    }
    *rate = static_cast<uint32_t>(number);
    return true;
}

bool ParseSecondsOption(const std::string& value, double* seconds, std::string* error) {
    double number = 0;
    if (!ParseNumber(value, &number) || number <= 0 || number > kMaxSeconds) {
        *error = "--seconds: '" + value + "' is not a length above 0 and up to " +
                 std::to_string(static_cast<int>(kMaxSeconds)) + " seconds";
        return false;
    }
    *seconds = number;
    return true;
}

bool ParseSecondsOption(const std::string& value, std::optional<double>* seconds, std::string* error) {
    double number = 0;
    if (!ParseSecondsOption(value, &number, error)) return false;
    *seconds = number;
    return true;
}

bool ParseSpeedOption(const std::string& value, double* speed, std::string* error) {
    double number = 0;
    if (!ParseNumber(value, &number) || number <= 0 || number > kMaxSpeed) {
        *error = "--speed: '" + value + "' is not a pace above 0 and up to " +
                 std::to_string(static_cast<int>(kMaxSpeed)) + " times real time";
        return false;
    }
    *speed = number;
    return true;
}

bool ParseFileOption(const std::string& name, const std::string& value, std::string* file, std::string* error) {
    if (value.empty()) {
        *error = name + " needs a file name";
        return false;
    }
    *file = value;
    return true;
}

bool ReadOptions(const std::vector<std::string>& args, const OptionSet& set, const TakeOption& take,
                 DescribeOptions* device, std::string* error) {
    std::vector<std::string> rest;
    auto in = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (size_t i = 0; i < args.size(); ++i) {
        // Flags are matched against the whole argument, so "--flag=1" is not taken as the flag
        // "--flag".
        if (in(set.Flags, args[i])) {
            if (!take(args[i], std::string(), error)) return false;
            continue;
        }
        OptionArgument option = SplitOption(args[i]);
        if (in(set.Refused, option.Name)) {
            *error = option.Name + " is not offered with " + set.Road;
            return false;
        }
        if (!in(set.Valued, option.Name)) {
            rest.push_back(args[i]);
            continue;
        }
        if (!TakeOptionValue(args, &i, &option, error) || !take(option.Name, option.Value, error)) return false;
    }
    return ParseDescribeArguments(rest, device, error);
}

std::string OptionUsage(const std::string& option, const std::string& text) {
    // The longest option ("--buffer-samples N") and three spaces; a longer one gets the three.
    constexpr size_t kColumn = 23;
    std::string line = "  " + option;
    // The size counts the two leading spaces: "--rate HZ" makes 11, so 12 more reach column 23.
    line.append(line.size() + 3 <= kColumn ? kColumn - line.size() : 3, ' ');
    for (const char c : text) {
        line += c;
        if (c == '\n') line.append(kColumn, ' ');
    }
    return line + "\n";
}

}  // namespace tessivo_sim
