/*
 * Throws the set failure or records the path, so a failed reveal adds nothing to `revealed`.
 */
#include "support/fake_file_reveal.h"

void FakeFileReveal::reveal(const QString &path)
{
    if (failure)
        throw FileRevealError(*failure);
    revealed << path;
}

std::shared_ptr<FakeFileReveal> FakeFileReveal::install()
{
    auto reveal = std::make_shared<FakeFileReveal>();
    FileReveal::setForTesting(reveal);
    return reveal;
}
