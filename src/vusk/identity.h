// How the program names itself to the servers it talks to: the client id of
// registry token exchanges and the User-Agent of Kubernetes calls. The
// libraries take it from here rather than knowing the program.
#pragma once

namespace vusk {

inline constexpr char kClientName[] = "vusk";

}  // namespace vusk
