#include "platform/file_reveal.h"

namespace {
class UnavailableFileReveal final : public FileReveal {
public:
    void reveal(const QString &) override { throw FileRevealError(QStringLiteral("not available on this platform")); }
};
} // namespace

std::shared_ptr<FileReveal> file_reveal_detail::platformReveal() { return std::make_shared<UnavailableFileReveal>(); }
