// pkneigh: ARP probes of IPv4 neighbours, duplicate address detection and
// unsolicited ARP on one Ethernet interface; from the command line to the
// exit status.
#pragma once

namespace probekit::neighprobe {

int main(int argc, char** argv);

}  // namespace probekit::neighprobe
