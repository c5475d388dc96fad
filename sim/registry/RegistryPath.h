// Path and name helpers of the registry: case folding and splitting into components.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "RegStatus.h"

namespace sim::regpath {

// Upper-cases for comparison. Independent of the C locale, so a program that calls setlocale
// cannot change which names are equal: ASCII and Latin-1 letters fold, others compare exactly.
std::wstring Fold(std::wstring_view name);
bool EqualNames(std::wstring_view a, std::wstring_view b);

// Splits at single backslashes, dropping empty components.
std::vector<std::wstring> Split(std::wstring_view path);
std::wstring Join(const std::vector<std::wstring>& parts);  // "\a\b"; "" for no parts

// A native absolute path ("\Registry\..."); false for anything else.
bool IsAbsolute(std::wstring_view path);

// True when `path` (folded) is `prefix` (folded) or lies below it.
bool IsAtOrBelow(std::wstring_view foldedPath, std::wstring_view foldedPrefix);

}  // namespace sim::regpath
