/* Stands in for the system's elevation helper in tests. Installed setuid root in a folder
 * of the test; TRELVO_FAKE_PKEXEC picks what it does: "refuse" (the user said no: 126),
 * "unelevated" (starts the program without rights, so it ends at once), "slow" (the user takes
 * TRELVO_FAKE_PKEXEC_SECONDS, default 4, to answer, then says yes), else it clears the
 * environment as the real helper does, names the asking user in PKEXEC_UID and runs the
 * program as root. With TRELVO_FAKE_PKEXEC_ONLY set, the user says no (126) to every command line
 * that lacks that argument (the window's own start-up prompt, say). Standard input is kept. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  const char* mode = getenv("TRELVO_FAKE_PKEXEC");
  if (mode && strcmp(mode, "refuse") == 0) return 126;
  const char* only = getenv("TRELVO_FAKE_PKEXEC_ONLY");
  if (only) {
    int found = 0;
    for (int i = 1; i < argc; ++i) found = found || strcmp(argv[i], only) == 0;
    if (!found) return 126;
  }
  if (mode && strcmp(mode, "slow") == 0) {
    const char* s = getenv("TRELVO_FAKE_PKEXEC_SECONDS");
    sleep(s ? (unsigned)atoi(s) : 4u);
  }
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
