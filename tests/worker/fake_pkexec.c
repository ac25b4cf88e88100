/* Stands in for the system's elevation helper in tests and the demo, with no setuid file.
 *
 * Root starts the server once: fake_pkexec --serve SOCKET UID TRELVO. It serves only UID (the
 * peer credentials of each connection, never the caller's environment) and runs only TRELVO
 * --worker with the arguments the window passes (--pipe, --sid, --home, each once), as root,
 * with a cleared environment naming UID in PKEXEC_UID, on the caller's standard descriptors.
 * Anything else gets pkexec's "Not authorized" (127). The socket belongs to UID, mode 0600;
 * put it in a folder only UID can enter, beside a copy of this program.
 *
 * The window runs that copy as the elevation helper: it hands its arguments and standard
 * descriptors to the SOCKET beside it ("pkexec.sock"), then takes TRELVO's name as pkexec does
 * by exec, and ends with the helper's exit code. TRELVO_FAKE_PKEXEC picks what the user
 * answers: "refuse" (dismissed: 126), "slow" (TRELVO_FAKE_PKEXEC_SECONDS, default 4, then yes),
 * "unelevated" (the program runs as the user itself, so it ends at once). With
 * TRELVO_FAKE_PKEXEC_ONLY set, a command line lacking that argument is dismissed (126). */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <libgen.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_ARGS 16
#define MAX_TEXT 8192

static const char kNotAuthorized[] = "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n";

/* The window's command line: TRELVO --worker, then --pipe, --sid and --home, each at most once. */
static int allowed(char** args, int n, const char* exe) {
  if (n < 2 || strcmp(args[0], exe) != 0 || strcmp(args[1], "--worker") != 0) return 0;
  const char* flags[] = {"--pipe", "--sid", "--home"};
  int seen[3] = {0, 0, 0};
  for (int i = 2; i < n; i += 2) {
    int k = -1;
    for (int f = 0; f < 3; ++f)
      if (strcmp(args[i], flags[f]) == 0) k = f;
    if (k < 0 || seen[k]++ || i + 1 >= n || args[i + 1][0] == '\0' || args[i + 1][0] == '-') return 0;
  }
  return seen[0] && seen[1];
}

static void write_byte(int fd, unsigned char b) {
  while (write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

static void handle(int conn, uid_t uid, const char* exe) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  char text[MAX_TEXT + 1];
  char control[CMSG_SPACE(3 * sizeof(int))];
  struct iovec iov = {text, MAX_TEXT};
  struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  ssize_t got = recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
  int fds[3] = {-1, -1, -1};
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof fds))
    memcpy(fds, CMSG_DATA(c), sizeof fds);
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid || got <= 0 ||
      (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || fds[2] < 0) {
    write_byte(conn, 'N');
    return;
  }
  text[got] = '\0';
  char* args[MAX_ARGS + 1];
  int n = 0;
  for (char* p = text; p < text + got && n < MAX_ARGS; p += strlen(p) + 1) args[n++] = p;
  args[n] = NULL;
  if (text[got - 1] != '\0' || !allowed(args, n, exe)) {
    write_byte(conn, 'N');
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    char who[32];
    snprintf(who, sizeof who, "%u", (unsigned)uid);
    for (int i = 0; i < 3; ++i) dup2(fds[i], i);
    clearenv();
    setenv("PKEXEC_UID", who, 1);
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    signal(SIGPIPE, SIG_DFL);
    execv(exe, args);
    _exit(127);
  }
  for (int i = 0; i < 3; ++i) close(fds[i]);
  if (pid < 0) {
    write_byte(conn, 'N');
    return;
  }
  write_byte(conn, 'S');
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  write_byte(conn, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

static int serve(const char* path, const char* uid_text, const char* exe) {
  char* end = NULL;
  unsigned long uid = strtoul(uid_text, &end, 10);
  struct passwd* pw = getpwuid((uid_t)uid);
  if (geteuid() != 0 || *end || uid == 0 || exe[0] != '/' || strlen(path) >= sizeof(((struct sockaddr_un*)0)->sun_path)) {
    fprintf(stderr, "fake pkexec: --serve SOCKET UID TRELVO, as root, for a user other than root\n");
    return 2;
  }
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  strcpy(a.sun_path, path);
  unlink(path);
  if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof a) != 0 || chown(path, (uid_t)uid, pw ? pw->pw_gid : (gid_t)uid) != 0 ||
      chmod(path, 0600) != 0 || listen(s, 16) != 0) {
    perror("fake pkexec: the socket");
    return 2;
  }
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int conn = accept4(s, NULL, NULL, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (fork() == 0) {
      close(s);
      signal(SIGCHLD, SIG_DFL);
      handle(conn, (uid_t)uid, exe);
      _exit(0);
    }
    close(conn);
  }
}

/* After the server started the program: this process carries its name and waits for its end. */
static int wait_for_end(const char* fd_text) {
  int fd = atoi(fd_text);
  unsigned char code = 1;
  ssize_t n;
  while ((n = read(fd, &code, 1)) < 0 && errno == EINTR) {
  }
  return n == 1 ? code : 1;
}

static int ask(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 127;
  self[n] = '\0';
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  snprintf(a.sun_path, sizeof a.sun_path, "%s/pkexec.sock", dirname(self));
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
    fprintf(stderr, "Error executing command as another user: the stand-in's server cannot be reached (%s)\n", strerror(errno));
    return 127;
  }
  char text[MAX_TEXT];
  size_t len = 0;
  for (int i = 1; i < argc; ++i) {
    size_t l = strlen(argv[i]) + 1;
    if (len + l > sizeof text) return 127;
    memcpy(text + len, argv[i], l);
    len += l;
  }
  int fds[3] = {0, 1, 2};
  char control[CMSG_SPACE(sizeof fds)];
  memset(control, 0, sizeof control);
  struct iovec iov = {text, len};
  struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(c), fds, sizeof fds);
  unsigned char answer = 'N';
  if (sendmsg(s, &msg, 0) < 0 || read(s, &answer, 1) != 1 || answer != 'S') {
    fputs(kNotAuthorized, stderr);
    return 127;
  }
  char fd_text[16];
  snprintf(fd_text, sizeof fd_text, "%d", s);
  setenv("TRELVO_FAKE_PKEXEC_WAIT", fd_text, 1);
  execv("/proc/self/exe", argv + 1);
  return 127;
}

int main(int argc, char** argv) {
  if (getenv("TRELVO_FAKE_PKEXEC_WAIT")) return wait_for_end(getenv("TRELVO_FAKE_PKEXEC_WAIT"));
  if (argc == 5 && strcmp(argv[1], "--serve") == 0) return serve(argv[2], argv[3], argv[4]);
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
    execv(argv[1], argv + 1);
    return 127;
  }
  return ask(argc, argv);
}
