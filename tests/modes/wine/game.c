/* A stand-in Windows game: sends 50 datagrams a second to ADDRESS:PORT for SECONDS, from one
   unconnected socket, reading back whatever answers. Built with mingw-w64, run under Wine. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return 1;
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((u_short)atoi(argv[2]));
  to.sin_addr.s_addr = inet_addr(argv[1]);
  const ULONGLONG end = GetTickCount64() + 1000ULL * (ULONGLONG)atoi(argv[3]);
  char payload[64] = {0}, reply[2048];
  while (GetTickCount64() < end) {
    sendto(s, payload, sizeof payload, 0, (struct sockaddr*)&to, sizeof to);
    while (recv(s, reply, sizeof reply, 0) > 0) {
    }
    Sleep(20);
  }
  closesocket(s);
  WSACleanup();
  return 0;
}
