// A stand-in for the bot program in the launcher tests: writes what it was given into
// "stand_in_report.txt" of its working folder, prints a line and waits (two minutes at most).
//   stand_in_bot [wait|ignore-term|exit]
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "wait";
  ::alarm(120);  // never outlives a test run that lost track of it
  if (mode == "ignore-term") std::signal(SIGTERM, SIG_IGN);
  char cwd[4096] = {0};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  {
    std::ofstream tmp("stand_in_report.tmp");
    tmp << "cwd=" << cwd << "\n";
    for (char** e = environ; *e; ++e) tmp << "env:" << *e << "\n";
  }
  std::rename("stand_in_report.tmp", "stand_in_report.txt");
  std::printf("stand-in ready\n");
  std::fflush(stdout);
  if (mode == "exit") return 0;
  for (;;) ::pause();
}
