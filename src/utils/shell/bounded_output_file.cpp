#include "utils/shell/bounded_output_file.h"

#include "utils/async/on_worker.h"
#include "utils/shell/child_output.h"

#include <QtCore/QProcess>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <unistd.h>
#else
#include <io.h>
#endif

namespace tallisk {

namespace {
// A UTF-8 continuation byte: a cut never starts inside a character.
bool isUtf8Continuation(char c)
{
    return (uchar(c) & 0xC0) == 0x80;
}
} // namespace

BoundedOutputFile::BoundedOutputFile(int fd, qint64 capBytes)
    : fd_(fd), cap_(std::max<qint64>(capBytes, 256)), slice_(std::max<qint64>(cap_ / 4, 1))
{
    (void)file_.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::DontCloseHandle);
}

BoundedOutputFile::~BoundedOutputFile()
{
    file_.close();
    if (fd_ < 0)
        return;
    // The last close of a file that was cut back waits for its pages to be written (the file
    // system flushes a truncated file on close): 340 ms of a busy disk, on a worker.
    const auto close = [fd = fd_] {
#ifdef Q_OS_UNIX
        ::close(fd);
#else
        ::_close(fd);
#endif
    };
    if (blockingWorkIsWaitedFor())
        blockingWorkPool()->start(close);
    else
        close();
}

QByteArray BoundedOutputFile::cutNotice(qint64 cutBytes)
{
    return QByteArrayLiteral("[output cut: the first ") + QByteArray::number(cutBytes)
        + QByteArrayLiteral(" bytes were dropped; the latest output follows]\n");
}

void BoundedOutputFile::append(const QByteArray& bytes)
{
    if (bytes.isEmpty() || !file_.isOpen())
        return;
    if (held_.isEmpty() && size_ + bytes.size() <= cap_) {
        file_.seek(size_);
        size_ += std::max<qint64>(file_.write(bytes), 0);
        return;
    }
    held_ += bytes;
    // Nothing older than the cap is worth holding in memory.
    if (held_.size() > cap_) {
        cut_ += held_.size() - cap_;
        held_ = held_.right(cap_);
    }
    if (held_.size() >= slice_)
        compact();
}

void BoundedOutputFile::flush()
{
    if (!held_.isEmpty() && file_.isOpen())
        compact();
}

void BoundedOutputFile::compact()
{
    const qint64 body = size_ - noticeSize_;
    const qint64 logical = body + cut_ + held_.size();  // every byte seen so far
    qint64 keepHeld = held_.size();
    // Nothing new was cut: a plain append when it fits.
    if (size_ + keepHeld <= cap_ && cut_ == noticedCut_) {
        file_.seek(size_);
        size_ += std::max<qint64>(file_.write(held_), 0);
        held_.clear();
        return;
    }
    // The notice grows by a digit now and then: size it for the count it will carry.
    QByteArray notice = cutNotice(logical);
    qint64 room = cap_ - notice.size();
    keepHeld = std::min<qint64>(keepHeld, room);
    qint64 keepBody = std::min<qint64>(body, room - keepHeld);
    qint64 from = noticeSize_ + body - keepBody;  // first kept byte of the file
    // Start the kept text on a whole character.
    QByteArray firstKept;
    if (keepBody > 0) {
        file_.seek(from);
        firstKept = file_.read(std::min<qint64>(keepBody, 4));
        qsizetype skip = 0;
        while (skip < firstKept.size() && skip < 3 && isUtf8Continuation(firstKept[skip]))
            ++skip;
        from += skip;
        keepBody -= skip;
    }
    qsizetype heldFrom = held_.size() - keepHeld;
    if (keepBody == 0) {
        while (heldFrom < held_.size() && heldFrom < held_.size() - keepHeld + 3 && isUtf8Continuation(held_[heldFrom]))
            ++heldFrom;
    }
    const qint64 dropped = logical - keepBody - (held_.size() - heldFrom);
    notice = cutNotice(dropped);

    // Move the kept part of the file forward in slices; the source never lies before the target.
    const qint64 target = notice.size();
    constexpr qint64 kMoveSlice = 1 << 20;
    for (qint64 done = 0; done < keepBody;) {
        const qint64 n = std::min(kMoveSlice, keepBody - done);
        file_.seek(from + done);
        const QByteArray part = file_.read(n);
        if (part.isEmpty())
            break;
        file_.seek(target + done);
        file_.write(part);
        done += part.size();
    }
    file_.seek(0);
    file_.write(notice);
    file_.seek(target + keepBody);
    file_.write(held_.constData() + heldFrom, held_.size() - heldFrom);
    size_ = target + keepBody + (held_.size() - heldFrom);
    file_.resize(size_);
    noticeSize_ = target;
    cut_ = dropped;
    noticedCut_ = dropped;
    held_.clear();
}

std::shared_ptr<BoundedOutputFile> pumpOutputToFile(ChildOutput& output, int fd, qint64 capBytes)
{
    auto out = std::make_shared<BoundedOutputFile>(fd, capBytes);
    QProcess* p = &output.process();
    // The output channel must be read, not discarded.
    p->setStandardOutputFile(QString());
    ChildOutput* reader = &output;
    output.onStandardOutput([reader, out](const QByteArray& bytes) {
        out->append(bytes);
        reader->release(QProcess::StandardOutput, bytes.size());
    });
    QObject::connect(p, &QProcess::finished, reader, [out] { out->flush(); });
    return out;
}

} // namespace tallisk
