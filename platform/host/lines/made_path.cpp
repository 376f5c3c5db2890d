/*
 * Resolves paths, and ties a file or link just made to an object's life. The constructor notes the
 * path for removal at a fault, moves hand the charge on, and destruction ends in remove().
 */
#include "platform/host/lines/made_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/host/console/messages.h"

namespace host {

std::string real_path(const std::string& path) {
  std::string real;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's allocation
  }
  return real;
}

MadePath::MadePath(std::string path, MadeAs kind, std::string made, std::string what, Descriptor kept)
    : path_(std::move(path)),
      kind_(kind),
      made_(std::move(made)),
      what_(std::move(what)),
      kept_(std::move(kept)),
      owner_(::getpid()) {
  note_for_fault_removal(path_, kind_, made_, kept_.get());
}

// A moved-from string may keep its text, so the path is emptied explicitly: the source's remove()
// then unlinks nothing.
MadePath::MadePath(MadePath&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      kind_(other.kind_),
      made_(std::move(other.made_)),
      what_(std::move(other.what_)),
      kept_(std::move(other.kept_)),
      owner_(std::exchange(other.owner_, 0)) {}

MadePath& MadePath::operator=(MadePath&& other) noexcept {
  if (this != &other) {
    // The path held so far goes first: once overwritten, nothing here would unlink it.
    remove();
    path_ = std::exchange(other.path_, {});
    kind_ = other.kind_;
    made_ = std::move(other.made_);
    what_ = std::move(other.what_);
    kept_ = std::move(other.kept_);
    owner_ = std::exchange(other.owner_, 0);
  }
  return *this;
}

MadePath::~MadePath() { remove(); }

void MadePath::remove() {
  // In a forked child getpid() differs from owner_, so the child only closes its descriptor and
  // leaves the path to its parent.
  if (!path_.empty() && owner_ == ::getpid()) {
    forget_fault_removal(path_);
    if (still_as_made(path_.c_str(), kind_, made_.c_str(), kept_.get()) && ::unlink(path_.c_str()) != 0 &&
        errno != ENOENT) {
      say(system_failure("cannot remove " + what_));
    }
  }
  kept_.reset();
  path_.clear();
  owner_ = 0;
}

}  // namespace host
