#pragma once

#include <string>

namespace kydev {

// Scans the phone (the one named, else the first listed of the connection type, USB first when
// the type is USB) and prints the activity lines and the result. Returns the exit status.
int run_scan(const std::string& serial, const std::string& connection_type);

}  // namespace kydev
