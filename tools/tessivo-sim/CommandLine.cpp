#include "CommandLine.h"

#include <cmath>
#include <cstdlib>

namespace tessivo_sim {

OptionArgument SplitOption(const std::string& arg) {
    OptionArgument option;
    const size_t equals = arg.find('=');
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
    option->Value = args[++*i];
    return true;
}

bool ParseNumber(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(*value);
}

}  // namespace tessivo_sim
