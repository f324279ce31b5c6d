// In-process scoring: the relay that follows the caller's growing VCF into a
// socket pair, and the scoring thread that runs the germline model's stream
// scorer on the other end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "algo/vcall/ferrovar/Ferrovar.h"
#include "algo/vmodel/DNAModelApply.h"
#include "base/coop.h"
#include "base/exception.h"
#include "readdata/filehandle.h"

Ferrovar::ModelApply::ModelApply(const AlgoContext& c, const std::string& n, const std::string& v,
                                 const std::string& o, const std::string& m)
    : ctx(&c), name(n), vcf(v), output(o), model(m) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
    sockets[0] = sockets[1] = -1;
    throw RuntimeError(name + ": Failed to create socket pair: " + strerror(errno));
  }
}

Ferrovar::ModelApply::~ModelApply() {
  // A started hand-off is finished in done(); a thread still running here
  // would be a programming error, so never leave it joinable.
  if (thread.joinable()) thread.join();
  for (int& fd : sockets)
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
}

std::string Ferrovar::ModelApply::inputName(int fd) const {
  char text[32];
  snprintf(text, sizeof text, "&%d", fd);
  std::string in = text;
  if (vcf.size() > 2 && vcf.compare(vcf.size() - 3, 3, ".gz") == 0) in += ".gz";
  return in;
}

void Ferrovar::ModelApply::start(thread_coop* pool) {
  thread = std::thread([this, pool] { apply(pool); });
}

void Ferrovar::ModelApply::apply(thread_coop* pool) {
  // An error on either thread ends the process (terminate handler); nothing
  // here catches.
  std::thread relayThread([this] { relay(); });
  // The scorer owns (and closes) a duplicate of end 1, so the object's own
  // descriptor stays valid for the finish byte and is closed only once.
  const int fd = dup(sockets[1]);
  if (fd < 0) throw RuntimeError(name + ": Failed to poll socket: " + strerror(errno));
  DNAModelApply::Streamer scorer(ctx, name, inputName(fd), output, model, "", true);
  const int threads = pool ? int(pool->workers.size()) : 1;
  scorer.run(pool, 16 * std::max(threads, 1));
  relayThread.join();
  scorer.close();
}

void Ferrovar::ModelApply::relay() {
  POSIXIOHandle file((source.empty() ? vcf : source).c_str(), "r");
  POSIXIOHandle sock(sockets[0], 1);
  auto fail = [this]() { throw RuntimeError(name + ": Failed to poll socket: " + strerror(errno)); };
  std::vector<char> buffer(65536);
  bool finished = false;
  for (;;) {
    const ssize_t got = file.read(buffer.data(), buffer.size());
    if (got < 0) {
      errno = file.error() ? file.error() : EIO;
      fail();
    }
    if (got > 0) {
      if (sock.write(buffer.data(), size_t(got)) != got) {
        errno = sock.error() ? sock.error() : EIO;
        fail();
      }
      continue;
    }
    if (finished) {
      sockets[0] = -1;
      if (sock.close() != 0) {
        errno = sock.error() ? sock.error() : EIO;
        fail();
      }
      file.close();
      return;
    }
    // Caught up: hand over what is buffered, then wait for growth or the byte.
    sock.flush();
    struct pollfd p = {sock.descriptor(), POLLIN, 0};
    const int r = poll(&p, 1, 10);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    if (r == 0 || !(p.revents & POLLIN)) continue;
    char byte;
    const ssize_t n = ::read(sock.descriptor(), &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    if (n > 0) finished = true;
  }
}

void Ferrovar::ModelApply::finish() {
  const char byte = 1;
  ssize_t n;
  do {
    n = ::write(sockets[1], &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) throw RuntimeError(name + ": Failed to poll socket: " + strerror(errno));
  if (thread.joinable()) thread.join();
}
