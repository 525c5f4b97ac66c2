// One copy of every piece of ours in a process: no symbol of ours is defined
// both by a program and a library it loads, or by two of those libraries. Two
// copies would mean two of each singleton (the channels' messenger, the
// service manager's socket seam), each seen by half of the process.
#include "coroTest.h"
#include "netns.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <gtest/gtest.h>

using namespace mirel::test;

namespace {

bool isElf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.read(4) == QByteArray("\x7f" "ELF");
}

// The programs of the build tree; the fuzz targets are built apart and link
// nothing of the build.
QStringList programs()
{
    QStringList found;
    QDirIterator it(binaryDir(), QDir::Files | QDir::Executable, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains("/CMakeFiles/") || path.contains("/tests/fuzz/") || path.contains(".so"))
            continue;
        if (isElf(path))
            found << path;
    }
    found.sort();
    return found;
}

// The build tree's libraries that the program loads when it starts.
QStringList loadedFromTheBuild(const QString &program)
{
    const ProcResult r = runCommand({"ldd", program}, 30000);
    QStringList libs;
    for (const QByteArray &line : r.out.split('\n')) {
        const QString path = QString::fromUtf8(line.simplified()).section(' ', 2, 2);
        if (path.startsWith(binaryDir() + "/"))
            libs << QFileInfo(path).canonicalFilePath();
    }
    return libs;
}

// Strong definitions of ours (text, data, bss, read-only) in one file. Weak
// ones (inline functions, template instances) are merged by the loader.
QSet<QString> definedHere(const QString &file)
{
    static QHash<QString, QSet<QString>> cache;
    if (auto it = cache.constFind(file); it != cache.constEnd())
        return *it;
    const ProcResult r = runCommand({"nm", "-C", "--defined-only", file}, 60000);
    QSet<QString> names;
    for (const QByteArray &line : r.out.split('\n')) {
        const int a = line.indexOf(' '), b = line.indexOf(' ', a + 1);
        if (a < 0 || b != a + 2 || !QByteArray("TDBR").contains(line.at(a + 1)))
            continue;
        const QString name = QString::fromUtf8(line.mid(b + 1));
        if (name.contains("mirel::"))
            names.insert(name);
    }
    cache.insert(file, names);
    return names;
}

// Symbol -> the files of the program's process that define it.
QHash<QString, QStringList> definitions(const QString &program)
{
    QHash<QString, QStringList> where;
    for (const QString &file : QStringList{program} + loadedFromTheBuild(program))
        for (const QString &name : definedHere(file))
            where[name] << QFileInfo(file).fileName();
    return where;
}

} // namespace

TEST(Linkage, NoSymbolOfOursIsDefinedTwiceInAProgramAndTheLibrariesItLoads)
{
    const QStringList all = programs();
    ASSERT_GT(all.size(), 10) << "no build in " << qPrintable(binaryDir());
    for (const QString &program : all) {
        QStringList twice;
        const QHash<QString, QStringList> where = definitions(program);
        for (auto it = where.cbegin(); it != where.cend(); ++it)
            if (it.value().size() > 1)
                twice << it.key() + " (" + it.value().join(", ") + ")";
        twice.sort();
        EXPECT_TRUE(twice.isEmpty()) << qPrintable(program) << ": " << twice.size() << " defined twice, e.g.\n  "
                                     << qPrintable(twice.mid(0, 8).join("\n  "));
    }
}

TEST(Linkage, TheClientAndItsTestsHoldOneMessenger)
{
    for (const QString &program : {QStringLiteral("/client/mirel_desktop"), QStringLiteral("/tests/connect/test_connect"),
                                   QStringLiteral("/tests/bin/mirel_bench_connect_client")}) {
        const QStringList where = definitions(binaryDir() + program).value("mirel::channels::Messenger::instance()");
        EXPECT_EQ(where.size(), 1) << qPrintable(program) << ": " << qPrintable(where.join(", "));
    }
}
