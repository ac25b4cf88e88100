/* Loaded into a real trelvo process (LD_PRELOAD) so that the helper's pipes see a client
 * whose executable is trelvo. It connects the pipes named by TRELVO_TEST_PIPE, hands the
 * connected descriptors to the test over descriptor 3, and stays alive until the test
 * closes its end, so the helper can still look at this process. It never reaches main(). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static int connect_retry(const char* path) {
  for (int i = 0; i < 300; ++i) { /* 30 s */
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (fd >= 0 && connect(fd, (struct sockaddr*)&a, sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    struct timespec t = {0, 100 * 1000 * 1000};
    nanosleep(&t, NULL);
  }
  return -1;
}

static void hand_over(int* fds, int n) {
  char byte = 'x';
  struct iovec iov = {&byte, 1};
  char control[CMSG_SPACE(2 * sizeof(int))];
  memset(control, 0, sizeof control);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = CMSG_SPACE(n * sizeof(int));
  struct cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(n * sizeof(int));
  memcpy(CMSG_DATA(c), fds, n * sizeof(int));
  sendmsg(3, &m, MSG_NOSIGNAL);
}

__attribute__((constructor)) static void trelvo_test_client(void) {
  const char* pipe = getenv("TRELVO_TEST_PIPE");
  if (!pipe) return;
  const char* which = getenv("TRELVO_TEST_ENDS"); /* "both" (default), "up" or "down" */
  if (!which) which = "both";
  char path[108];
  int fds[2], n = 0;
  if (strcmp(which, "down") != 0) {
    snprintf(path, sizeof path, "/run/trelvo/%s-up", pipe);
    if ((fds[n++] = connect_retry(path)) < 0) _exit(10);
  }
  if (strcmp(which, "up") != 0) {
    snprintf(path, sizeof path, "/run/trelvo/%s-down", pipe);
    if ((fds[n++] = connect_retry(path)) < 0) _exit(11);
  }
  hand_over(fds, n);
  for (int i = 0; i < n; ++i) close(fds[i]);
  char buf[16];
  for (;;) {
    ssize_t r = read(3, buf, sizeof buf);
    if (r == 0 || (r < 0 && errno != EINTR)) break;
  }
  _exit(0);
}
