/* Stands in for the system's elevation helper in tests. Installed setuid root in a folder
 * of the test; TRELVO_FAKE_PKEXEC picks what it does: "refuse" (the user said no: 126),
 * "unelevated" (starts the program without rights, so it ends at once), else it clears the
 * environment as the real helper does, names the asking user in PKEXEC_UID and runs the
 * program as root. Standard input is kept. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  const char* mode = getenv("TRELVO_FAKE_PKEXEC");
  if (mode && strcmp(mode, "refuse") == 0) return 126;
  if (mode && strcmp(mode, "unelevated") == 0) {
    if (setuid(getuid()) != 0) return 127;
  } else {
    char uid[32];
    snprintf(uid, sizeof uid, "%u", (unsigned)getuid());
    if (setgid(0) != 0 || setuid(0) != 0) return 127;
    clearenv();
    setenv("PKEXEC_UID", uid, 1);
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  }
  execv(argv[1], argv + 1);
  return 127;
}
