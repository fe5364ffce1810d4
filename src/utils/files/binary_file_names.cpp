/*
 * Tells from the name alone, without opening the file, whether it is of a binary format: the last
 * path segment is cut out and its text from the last dot on is looked up in a fixed set.
 */
#include "utils/files/binary_file_names.h"

#include <QtCore/QSet>

namespace tallisk {

namespace {
const QSet<QString>& binaryExtensions()
{
    // Built once, on the first call, and only read after that. Entries must be lower-case and
    // start with their only dot, since that is the form looked up: ".tar.gz" would never match.
    static const QSet<QString> set = [] {
        QSet<QString> s;
        for (const char* e :
             {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".webp", ".tiff", ".tif", ".mp4", ".mov", ".avi",
              ".mkv", ".webm", ".wmv", ".flv", ".m4v", ".mpeg", ".mpg", ".mp3", ".wav", ".ogg", ".flac", ".aac",
              ".m4a", ".wma", ".aiff", ".opus", ".zip", ".tar", ".gz", ".bz2", ".7z", ".rar", ".xz", ".z", ".tgz",
              ".iso", ".exe", ".dll", ".so", ".dylib", ".bin", ".o", ".a", ".obj", ".lib", ".app", ".msi", ".deb",
              ".rpm", ".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".odt", ".ods", ".odp", ".ttf",
              ".otf", ".woff", ".woff2", ".eot", ".pyc", ".pyo", ".class", ".jar", ".war", ".ear", ".node", ".wasm",
              ".rlib", ".sqlite", ".sqlite3", ".db", ".mdb", ".idx", ".psd", ".ai", ".eps", ".sketch", ".fig", ".xd",
              ".blend", ".3ds", ".max", ".swf", ".fla", ".lockb", ".dat", ".data"})
            s.insert(QString::fromLatin1(e));
        return s;
    }();
    return set;
}
} // namespace

bool hasBinaryExtension(const QString& pathOrName)
{
    // A path that ends in a separator leaves an empty name, which counts as not binary.
    const QString name = pathOrName.section(u'/', -1).section(u'\\', -1);
    const qsizetype dot = name.lastIndexOf(u'.');
    // Covers both no dot (-1) and a leading only dot (0). ".a.png" has its last dot at 2 and goes
    // on as ".png".
    if (dot <= 0)
        return false;
    return binaryExtensions().contains(name.mid(dot).toLower());
}

} // namespace tallisk
