// pkskew's start-up: command line, target resolution, one measurement per address.
#pragma once

namespace probekit::skewmeter {

int main(int argc, char** argv);

}  // namespace probekit::skewmeter
