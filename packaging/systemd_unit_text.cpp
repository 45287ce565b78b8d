// Prints the systemd unit that `CvBackup_upt /install` writes for the
// executable named on the command line: the Debian package ships this text,
// made by the program's own code, so that the packaged unit and the one
// /install writes cannot drift apart.
//
//   systemd_unit_text /opt/CvBackup_upt/CvBackup_upt

#include <exception>
#include <iostream>

#include "host/systemd_unit.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: systemd_unit_text EXECUTABLE\n";
    return 2;
  }
  try {
    std::cout << cvb::SystemdUnitText(argv[1], "");
  } catch (const std::exception& e) {
    std::cerr << "systemd_unit_text: " << e.what() << "\n";
    return 1;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
