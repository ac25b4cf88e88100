// Source translation over libnftables, tracked flows over libnetfilter_conntrack (one
// lookup by a reply tuple over ctnetlink itself).
#include "platform/nat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <nftables/libnftables.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

#include "platform/netlink.h"
#include "platform/pipe.h"

namespace trelvo {
namespace {

struct NftFree {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};
using NftCtx = std::unique_ptr<nft_ctx, NftFree>;

// Makes an nftables context that collects its output and errors in memory instead of printing
// them. first_error and the checks of a table's mark read those buffers, so each context used with
// them has to come from here. Null when none could be made.
NftCtx quiet_context() {
  NftCtx ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return ctx;
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  return ctx;
}

// nftables' first error line, without its "Error: " prefix.
std::string first_error(nft_ctx* ctx) {
  // For "Error: syntax error\n" followed by more lines, the cut at the newline and the dropped
  // seven characters leave "syntax error". Without a newline, find gives npos and the whole text
  // is kept.
  std::string_view text = nft_ctx_get_error_buffer(ctx);
  text = text.substr(0, text.find('\n'));
  if (text.starts_with("Error: ")) text.remove_prefix(7);
  return text.empty() ? std::string("nftables refused the command") : std::string(text);
}

Status run(nft_ctx* ctx, const std::string& commands) {
  if (nft_run_cmd_from_buffer(ctx, commands.c_str()) != 0) return fail(first_error(ctx));
  return {};
}

// Both settings are shared by the whole process and are read when install builds its commands, so
// changing them leaves existing tables as they are.
bool g_table_owners = true;
std::chrono::seconds g_late_reply_hold = kLateReplyHold;

// Adding an empty table first makes the delete succeed when there was none. Only this
// host's own packets are translated. A datagram from a game route to a socket whose flow
// was moved that comes in beside the tunnel and would start a new tracked flow is a reply
// that raced the moving: let through, it would become a flow in the reverse direction that
// the kernel never translates again. Every other socket's datagrams pass.
std::string replace_commands(const std::string& table, const std::string& device, Ipv4 address, bool owned) {
  // The text goes to nftables as one batch, which the kernel applies as a whole or not at all, so
  // a refused new table does not cost the old one. Doubled braces come out as single ones, and a
  // hold of 30 seconds becomes "timeout 30s" on the moved set.
  return fmt::format(
      "add table ip {0}\n"
      "delete table ip {0}\n"
      "table ip {0} {{\n"
      "  comment \"{4}\"\n"
      "{3}"
      "  set {5} {{ type ipv4_addr; flags interval; }}\n"
      "  set {6} {{ type ipv4_addr . inet_service; flags timeout; timeout {7}s; }}\n"
      "  chain out {{\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"{1}\" fib saddr type local ip saddr != {2} masquerade\n"
      "  }}\n"
      "  chain late_replies {{\n"
      "    type filter hook input priority filter; policy accept;\n"
      "    iifname != \"{1}\" ip saddr @{5} ip daddr . udp dport @{6} ct state new drop\n"
      "  }}\n"
      "}}\n",
      table, device, address.text(), owned ? "  flags owner\n" : "", kOwnTableMark, kRouteSet, kMovedSet,
      g_late_reply_hold.count());
}

// The listing of a table carries its comment on a line of its own.
bool carries_own_mark(std::string_view listing) {
  return listing.find(fmt::format("comment \"{}\"", kOwnTableMark)) != std::string_view::npos;
}

struct NfctClose {
  void operator()(nfct_handle* h) const { nfct_close(h); }
};
using NfctHandle = std::unique_ptr<nfct_handle, NfctClose>;

Ipv4 address_attr(const nf_conntrack* ct, nf_conntrack_attr a) { return Ipv4{ntohl(nfct_get_attr_u32(ct, a))}; }

// Protocols without ports, such as ICMP, leave the attribute unset, and then the port is 0.
std::uint16_t port_attr(const nf_conntrack* ct, nf_conntrack_attr a) {
  return nfct_attr_is_set(ct, a) > 0 ? ntohs(nfct_get_attr_u16(ct, a)) : 0;
}

// Takes the original direction from the entry's first tuple and the reply's destination from its
// second. For a socket at A:5000 masqueraded to B:5000, source is A and reply_destination is B,
// with the IPS_SRC_NAT bit set.
TrackedFlow flow_of(const nf_conntrack* ct) {
  TrackedFlow f;
  f.protocol = nfct_get_attr_u8(ct, ATTR_L4PROTO);
  f.source = address_attr(ct, ATTR_IPV4_SRC);
  f.destination = address_attr(ct, ATTR_IPV4_DST);
  f.source_port = port_attr(ct, ATTR_PORT_SRC);
  f.destination_port = port_attr(ct, ATTR_PORT_DST);
  f.reply_destination = address_attr(ct, ATTR_REPL_IPV4_DST);
  f.reply_port = port_attr(ct, ATTR_REPL_PORT_DST);
  f.source_translated = (nfct_get_attr_u32(ct, ATTR_STATUS) & IPS_SRC_NAT) != 0;
  f.id = nfct_get_attr_u32(ct, ATTR_ID);
  return f;
}

// Without `keep`, every flow goes into `flows`; with it, the flows it picks, and their
// entries into `kept`.
struct Dump {
  const std::function<bool(const TrackedFlow&)>* keep = nullptr;
  std::vector<TrackedFlow> flows;
  std::vector<nf_conntrack*> kept;  // taken from the library, destroyed by the caller
};

// The return value decides who owns the entry. NFCT_CB_CONTINUE leaves it to the library, which
// frees it after the call; NFCT_CB_STOLEN hands it over, so the pointer in `kept` stays valid
// until someone destroys it.
int on_entry(enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
  auto& d = *static_cast<Dump*>(data);
  if (nfct_get_attr_u8(ct, ATTR_L3PROTO) != AF_INET) return NFCT_CB_CONTINUE;
  TrackedFlow f = flow_of(ct);
  if (d.keep && !(*d.keep)(f)) return NFCT_CB_CONTINUE;
  d.flows.push_back(f);
  if (!d.keep) return NFCT_CB_CONTINUE;
  // Each flow picked by `keep` gets one element in both lists, in the same order.
  d.kept.push_back(ct);
  return NFCT_CB_STOLEN;
}

Result<NfctHandle> open_conntrack() {
  NfctHandle h(nfct_open(CONNTRACK, 0));
  if (!h) return fail(sys_error_text("opening the connection tracking", errno), errno);
  return h;
}

// Fills `d` during the query itself, so it needs to live only as long as this call. After a
// failure it may still hold entries gathered earlier, and those in `kept` must be destroyed all
// the same.
Status dump(Dump& d) {
  auto h = open_conntrack();
  if (!h) return fail(h.error());
  nfct_callback_register(h->get(), NFCT_T_ALL, on_entry, &d);
  std::uint32_t family = AF_INET;
  if (nfct_query(h->get(), NFCT_Q_DUMP, &family) < 0)
    return fail(sys_error_text("listing the tracked flows", errno), errno);
  return {};
}

// The ends of a tuple of a tracked entry.
UdpEnds ends_of_tuple(const nlattr* tuple) {
  // The source of the tuple becomes the local end and its destination the remote one, which fits
  // the original direction of a flow that a local socket began.
  UdpEnds e;
  for_each_nested(tuple, [&](const nlattr* part) {
    for_each_nested(part, [&](const nlattr* a) {
      // Outer and inner type are combined because the inner numbers repeat: CTA_IP_V4_DST and
      // CTA_PROTO_SRC_PORT are both 2, but give 258 and 514 with their outer types 1 and 2.
      switch (mnl_attr_get_type(part) * 256 + mnl_attr_get_type(a)) {
        case CTA_TUPLE_IP * 256 + CTA_IP_V4_SRC: e.local = Ipv4{ntohl(mnl_attr_get_u32(a))}; break;
        case CTA_TUPLE_IP * 256 + CTA_IP_V4_DST: e.remote = Ipv4{ntohl(mnl_attr_get_u32(a))}; break;
        case CTA_TUPLE_PROTO * 256 + CTA_PROTO_SRC_PORT: e.local_port = ntohs(mnl_attr_get_u16(a)); break;
        case CTA_TUPLE_PROTO * 256 + CTA_PROTO_DST_PORT: e.remote_port = ntohs(mnl_attr_get_u16(a)); break;
        default: break;
      }
    });
  });
  return e;
}

// Owns one descriptor and closes it at the end of its scope. Moving leaves -1 behind, so a
// descriptor is closed once; -1 also stands for a failed open.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The folder of the helper's sockets, only when root owns it and no one else may write it.
Fd root_folder(bool create) {
  // The result is ignored because the folder may exist already; the checks below decide whether it
  // can be used.
  if (create) (void)::mkdir(kPipeDir, 0755);
  Fd dir(::open(kPipeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // 022 are the write bits of group and others: mode 0755 passes, 0775 does not. The check is made
  // on the open descriptor, and callers reach their files through that same descriptor, so
  // swapping the path afterwards changes nothing for them.
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return Fd();
  return dir;
}

// Tables and tracked flows belong to a network namespace, and so does their record.
std::string record_name(const std::string& table) {
  struct stat st {};
  // The inode number of the namespace file tells namespaces apart; 0 takes its place when it
  // cannot be read.
  const auto ns = ::stat("/proc/self/ns/net", &st) == 0 ? st.st_ino : 0;
  return fmt::format("{}-{}.nat", table, ns);
}

}  // namespace

// Writes the address to a temporary file and renames it over the record, so a reader finds the
// earlier record or the complete new one, never half a line.
Status record_translation(const std::string& table, Ipv4 address) {
  Fd dir = root_folder(true);
  if (!dir.valid()) return fail(fmt::format("{} is not a folder of root's alone", kPipeDir));
  const std::string name = record_name(table), temp = name + ".new";
  (void)::unlinkat(dir.get(), temp.c_str(), 0);
  // O_EXCL refuses an existing file, which is why a leftover from an interrupted write is unlinked
  // first.
  Fd f(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!f.valid()) return fail(sys_error_text("writing the translation record", errno), errno);
  const std::string text = address.text() + "\n";
  if (::write(f.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    // Saved before the clean-up, since unlinkat may set errno itself.
    const int err = errno;
    (void)::unlinkat(dir.get(), temp.c_str(), 0);
    return fail(sys_error_text("writing the translation record", err), err);
  }
  return {};
}

std::optional<Ipv4> recorded_translation(const std::string& table) {
  Fd dir = root_folder(false);
  if (!dir.valid()) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting if the name belongs to a FIFO; the check for a regular
  // file then turns it down.
  Fd f(::openat(dir.get(), record_name(table).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
    return std::nullopt;
  // An IPv4 address takes at most 15 characters and a newline, so 32 bytes hold any valid record.
  // Longer content is cut off and fails to parse.
  char buf[32];
  const ssize_t n = ::read(f.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  if (text.ends_with('\n')) text.remove_suffix(1);
  return Ipv4::parse(text);
}

void forget_translation_record(const std::string& table) {
  if (Fd dir = root_folder(false); dir.valid()) (void)::unlinkat(dir.get(), record_name(table).c_str(), 0);
}

Result<SourceNat> SourceNat::install(const std::string& table, const std::string& device, Ipv4 address) {
  NftCtx ctx = quiet_context();
  if (!ctx) return fail("nftables could not be started");
  // Listing doubles as the test for existence: when it fails, the table is taken as absent, and
  // when it succeeds, the output buffer holds the text in which the mark is sought.
  if (run(ctx.get(), fmt::format("list table ip {}\n", table)).ok() &&
      !carries_own_mark(nft_ctx_get_output_buffer(ctx.get())))
    return fail(fmt::format("the table ip {} does not carry Trelvo's mark", table));
  // A kernel without table owners gets a table the route journal alone answers for.
  Status made = fail("no table owners");
  if (g_table_owners) made = run(ctx.get(), replace_commands(table, device, address, true));
  // Only the kernel's "Operation not supported" leads to a second try without the owner flag. Any
  // other refusal is returned as it is.
  if (!g_table_owners || (!made && made.error().message.find("Operation not supported") != std::string::npos))
    made = run(ctx.get(), replace_commands(table, device, address, false));
  if (!made) return fail(made.error());
  SourceNat nat;
  // From here the object keeps the context open, because an owned table lasts only as long as the
  // netlink socket that made it.
  nat.ctx_ = ctx.release();
  nat.table_ = table;
  return nat;
}

SourceNat::SourceNat(SourceNat&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), table_(std::move(o.table_)) {}

SourceNat& SourceNat::operator=(SourceNat&& o) noexcept {
  if (this != &o) {
    // The table held so far is deleted before the other one is taken over; otherwise its context
    // would be lost.
    reset();
    ctx_ = std::exchange(o.ctx_, nullptr);
    table_ = std::move(o.table_);
  }
  return *this;
}

SourceNat::~SourceNat() { reset(); }

void SourceNat::reset() {
  // A moved-from object has no context and therefore nothing to remove.
  if (!ctx_) return;
  (void)run(ctx_, fmt::format("delete table ip {}\n", table_));
  // The explicit delete comes before the context is freed. Closing the socket would remove an
  // owned table, but one made without the owner flag would remain.
  nft_ctx_free(std::exchange(ctx_, nullptr));
}

// Needs an object that still holds its context. The element is written with net.network() here and
// in delete_route, so both name the same element for the same network.
Status SourceNat::add_route(Ipv4Net net) {
  return run(ctx_, fmt::format("add element ip {} {} {{ {} }}\n", table_, kRouteSet, Ipv4Net{net.network(), net.prefix}.text()));
}

Status SourceNat::delete_route(Ipv4Net net) {
  return run(ctx_, fmt::format("delete element ip {} {} {{ {} }}\n", table_, kRouteSet, Ipv4Net{net.network(), net.prefix}.text()));
}

Status SourceNat::hold_late_replies(const std::vector<LocalEnd>& sockets) {
  // An element list with nothing between its braces is not valid nftables syntax, so no sockets
  // means no command.
  if (sockets.empty()) return {};
  // Two sockets become "A . 5000, B . 6000", the order of address and port that the set's type and
  // the late_replies rule use. No element states a timeout, so the set's default applies.
  std::string elements;
  for (const auto& s : sockets)
    elements += fmt::format("{}{} . {}", elements.empty() ? "" : ", ", s.address.text(), s.port);
  return run(ctx_, fmt::format("add element ip {} {} {{ {} }}\n", table_, kMovedSet, elements));
}

Status remove_nat_table(const std::string& table) {
  NftCtx ctx = quiet_context();
  if (!ctx) return fail("nftables could not be started");
  // A failed listing is taken to mean that there is no such table, which is success for a removal.
  if (run(ctx.get(), fmt::format("list table ip {}\n", table)).ok() == false) return {};
  if (!carries_own_mark(nft_ctx_get_output_buffer(ctx.get())))
    return fail(fmt::format("the table ip {} does not carry Trelvo's mark", table));
  return run(ctx.get(), fmt::format("delete table ip {}\n", table));
}

void set_table_owners(bool supported) { g_table_owners = supported; }

void set_late_reply_hold(std::chrono::seconds hold) { g_late_reply_hold = hold; }

bool nat_table_exists(const std::string& table) {
  NftCtx ctx = quiet_context();
  // False as well when nftables cannot be started.
  return ctx && run(ctx.get(), fmt::format("list table ip {}\n", table)).ok();
}

Result<std::vector<TrackedFlow>> tracked_flows() {
  // No `keep` is set, so on_entry leaves all entries to the library and none has to be destroyed
  // here.
  Dump d;
  TRELVO_TRY(dump(d));
  return std::move(d.flows);
}

// The entry is asked for by its reply tuple: a datagram from the far end is that tuple,
// one sent to it the tuple's inverse.
std::optional<UdpEnds> untranslated_ends(const UdpEnds& seen) {
  auto nl = Netlink::open(NETLINK_NETFILTER);
  if (!nl) return std::nullopt;
  // The netfilter subsystem goes in the high byte of the message type and the operation in the low
  // one. The acknowledgement ends the exchange after the single entry.
  nlmsghdr* nlh = nl->begin(NFNL_SUBSYS_CTNETLINK << 8 | IPCTNL_MSG_CT_GET, NLM_F_REQUEST | NLM_F_ACK);
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_INET;
  nfg->version = NFNETLINK_V0;
  nlattr* tuple = mnl_attr_nest_start(nlh, CTA_TUPLE_REPLY);
  nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
  // In a reply the far end is the source, so `remote` fills the source fields and `local` the
  // destination. For a socket A:5000 masqueraded to B:5000, B is asked for and the original tuple
  // answers with A.
  mnl_attr_put_u32(nlh, CTA_IP_V4_SRC, htonl(seen.remote.value));
  mnl_attr_put_u32(nlh, CTA_IP_V4_DST, htonl(seen.local.value));
  mnl_attr_nest_end(nlh, ip);
  nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
  mnl_attr_put_u8(nlh, CTA_PROTO_NUM, IPPROTO_UDP);
  mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(seen.remote_port));
  mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(seen.local_port));
  mnl_attr_nest_end(nlh, proto);
  mnl_attr_nest_end(nlh, tuple);
  std::optional<UdpEnds> original;
  bool translated = false;
  const int err = nl->run([&](const nlmsghdr* m) {
    // Masks off the subsystem byte, leaving the operation to compare.
    if ((m->nlmsg_type & 0xff) != IPCTNL_MSG_CT_NEW) return;
    for_each_attr(m, sizeof(nfgenmsg), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == CTA_STATUS) translated = (ntohl(mnl_attr_get_u32(a)) & IPS_SRC_NAT) != 0;
      if (mnl_attr_get_type(a) == CTA_TUPLE_ORIG) original = ends_of_tuple(a);
    });
  });
  // An entry that was not source translated gives none too, since the ends on the wire are then
  // already the socket's own.
  if (err != 0 || !translated) return std::nullopt;
  return original;
}

// Works in three steps: collect the picked flows, give them to `first`, then delete them one by
// one. Errors are held back until after the loop, because each entry in `kept` must be destroyed
// whatever went wrong.
Result<std::size_t> forget_tracked_flows(const std::function<bool(const TrackedFlow&)>& which,
                                         const std::function<Status(const std::vector<TrackedFlow>&)>& first) {
  Dump d;
  d.keep = &which;
  const Status listed = dump(d);
  // `first` is not called when nothing was picked, and a missing `first` counts as success.
  const Status ready = first && !d.flows.empty() ? first(d.flows) : Status{};
  std::size_t deleted = 0;
  int error = 0;
  auto h = open_conntrack();
  for (nf_conntrack* ct : d.kept) {
    if (ready && h) {
      // ENOENT means the flow ended by itself after the listing. Any other error is noted without
      // stopping the loop, so the remaining flows are still tried and the last error is the one
      // returned.
      if (nfct_query(h->get(), NFCT_Q_DESTROY, ct) == 0 || errno == ENOENT) ++deleted;
      else error = errno;
    }
    nfct_destroy(ct);
  }
  if (!listed) return fail(listed.error());
  if (!ready) return fail(ready.error());
  if (!h) return fail(h.error());
  if (error) return fail(sys_error_text("deleting a tracked flow", error), error);
  return deleted;
}

}  // namespace trelvo
