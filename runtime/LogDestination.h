#pragma once

namespace velto::rt {

// Whether what a Logger keeps goes to standard error: no sink is installed and the journal is
// not reachable. A component that also mirrors its messages there would write them twice.
bool loggerWritesToStandardError();

}  // namespace velto::rt
