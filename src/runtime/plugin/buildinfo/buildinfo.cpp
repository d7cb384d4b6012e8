/*
 * Fixes the build's version strings from macros the build may define, with placeholders when it
 * does not, and names the target architecture from the compiler's predefined macros.
 */
#include "runtime/plugin/buildinfo/buildinfo.h"

#ifndef VUSK_VERSION
#define VUSK_VERSION "v0.0.0"
#endif
#ifndef VUSK_SHA
#define VUSK_SHA "000000000"
#endif
#ifndef VUSK_PLUGIN_RUNTIME_VERSION
#define VUSK_PLUGIN_RUNTIME_VERSION ""
#endif

namespace runtime::plugin::buildinfo {

const std::string_view Version = VUSK_VERSION;
const std::string_view SHA = VUSK_SHA;
const std::string_view PluginRuntimeVersion = VUSK_PLUGIN_RUNTIME_VERSION;

#if defined(__x86_64__)
// The branches are checked in order, and the first predefined macro that matches picks the name;
// any other target gets "unknown".
const std::string_view Arch = "amd64";
#elif defined(__aarch64__)
const std::string_view Arch = "arm64";
#elif defined(__i386__)
const std::string_view Arch = "386";
#elif defined(__arm__)
const std::string_view Arch = "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
const std::string_view Arch = "ppc64le";
#elif defined(__s390x__)
const std::string_view Arch = "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
const std::string_view Arch = "riscv64";
#else
const std::string_view Arch = "unknown";
#endif

}  // namespace runtime::plugin::buildinfo
