// pkbond: attaches and detaches bonding slaves and changes the active one;
// from the command line to the exit status.
#pragma once

namespace probekit::tools::bondset {

int main(int argc, char** argv);

}  // namespace probekit::tools::bondset
