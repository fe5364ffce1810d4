#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <memory>

namespace tallisk {

class ChildOutput;

// A command's output file that stops growing at capBytes. Past the cap the oldest output goes:
// the file then starts with one line that says how much was cut, and the newest output follows.
// While over the cap the file is rewritten once per slice of new output, not per write.
class BoundedOutputFile {
public:
    // Takes the open descriptor of a new, empty file.
    BoundedOutputFile(int fd, qint64 capBytes);
    ~BoundedOutputFile();
    BoundedOutputFile(const BoundedOutputFile&) = delete;
    BoundedOutputFile& operator=(const BoundedOutputFile&) = delete;

    void append(const QByteArray& bytes);
    // Writes what is held back; the file is then at most capBytes.
    void flush();

    qint64 cutBytes() const { return cut_; }
    static QByteArray cutNotice(qint64 cutBytes);

private:
    void compact();

    QFile file_;
    int fd_;
    qint64 cap_;
    qint64 slice_;
    qint64 size_ = 0;        // bytes in the file, notice included
    qint64 noticeSize_ = 0;  // length of the notice at the file's start
    qint64 cut_ = 0;
    qint64 noticedCut_ = 0;  // the count the notice in the file gives
    QByteArray held_;
};

// Hands the process's standard output to a bounded file as it comes, and writes the rest once
// the process ends (before later "finished" handlers run when connected first).
std::shared_ptr<BoundedOutputFile> pumpOutputToFile(ChildOutput& output, int fd, qint64 capBytes);

} // namespace tallisk
