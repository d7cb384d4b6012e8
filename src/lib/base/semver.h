// Semantic versions written with a leading "v" (v1, v1.2, v1.2.3-rc.1+build.5).
#pragma once

#include <string>
#include <string_view>

namespace semver {

// "v" MAJOR[.MINOR[.PATCH[-prerelease][+build]]]; the shortened forms take
// neither pre-release nor build metadata; numbers have no leading zeros.
bool IsValid(std::string_view v);

// Precedence of two versions: -1, 0 or +1. Shortened forms count as zeros
// ("v1" == "v1.0.0"); build metadata is ignored; an invalid version is lower
// than every valid one and equal to other invalid ones.
int Compare(std::string_view a, std::string_view b);

// "v1" of "v1.2.3", or empty for an invalid version.
std::string Major(std::string_view v);

// "v1.2.3-pre" of "v1.2.3-pre+build" and "v1.0.0" of "v1"; empty when invalid.
std::string Canonical(std::string_view v);

}  // namespace semver
