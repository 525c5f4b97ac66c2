// Mirel_svc: runs one tunnel as a service of the service manager.
//   Mirel_svc -service -config-file /path/to/<tunnel>.conf.dpapi
#include "configFile.h"
#include "tunnelService.h"
#include "setupEventLog.h"

#include <QDateTime>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <optional>
#include <getopt.h>

namespace {

// Local time as year/month/day hour:minute:second plus a trailing space, as UTF-8 bytes, put
// before the lines written to stderr.
QByteArray timePrefix()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss ")).toUtf8();
}

void usage(const char *program)
{
    std::fprintf(stderr,
                 "Usage: %s -service -config-file <path>\n"
                 "  -config-file <path>  path to Mirel config file\n"
                 "  -service             run as windows service\n",
                 program);
}

// The truth values a boolean flag takes after "=".
bool parseBool(const char *text, bool *out)
{
    // Only these exact spellings count, so "yes" or "tRue" makes this return false and leaves *out
    // untouched. The comma expressions below store the value, then return true.
    static const char *const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char *const no[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char *y : yes)
        if (std::strcmp(text, y) == 0)
            return *out = true, true;
    for (const char *n : no)
        if (std::strcmp(text, n) == 0)
            return *out = false, true;
    return false;
}

} // namespace

// getopt_long_only also takes a unique abbreviation ("-serv", "-s"); the
// flags here match whole. Gives the first flag that names none of them.
const char *undefinedFlag(int argc, char **argv)
{
    // A name matches only at its full length, so "-serv" is refused here even though
    // getopt_long_only would take it as "-service".
    static const char *const names[] = {"service", "config-file", "help", "h"};
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // Scanning ends at the first word that is not a flag, at a lone "-", or at "--", because
        // getopt stops there too.
        if (arg[0] != '-' || arg[1] == '\0' || std::strcmp(arg, "--") == 0)
            return nullptr; // the flags end here, as "+" tells getopt
        // One or two dashes are accepted. For example, "--config-file=x" gives the name
        // "config-file=x", and the length up to "=" is 11.
        const char *name = arg + (arg[1] == '-' ? 2 : 1);
        const char *eq = std::strchr(name, '=');
        const std::size_t len = eq ? std::size_t(eq - name) : std::strlen(name);
        const char *known = nullptr;
        for (const char *n : names)
            if (std::strlen(n) == len && std::strncmp(n, name, len) == 0)
                known = n;
        if (!known)
            return arg;
        // In "-config-file path" the next word is the value, so it is skipped rather than checked
        // as a flag. With "=" the value is part of this word.
        if (!eq && std::strcmp(known, "config-file") == 0)
            ++i; // its value
    }
    return nullptr;
}

// Reads -service and -config-file; the exit code when the program ends here
// (help, or a wrong command line, said on stderr).
std::optional<int> parseArguments(int argc, char **argv, const char *program, bool *service, QString *configFile)
{
    static const option options[] = {
        {"service", optional_argument, nullptr, 's'},
        {"config-file", required_argument, nullptr, 'c'},
        {"help", no_argument, nullptr, 'h'},
        {"h", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // The abbreviation check runs first, so getopt never sees a flag that is not whole.
    if (const char *flag = undefinedFlag(argc, argv)) {
        std::fprintf(stderr, "%s: unrecognized option '%s'\n", program, flag);
        usage(program);
        return 2;
    }
    // With opterr set, getopt prints its own message for a missing value, which the default case
    // below relies on.
    opterr = 1;
    int c;
    // The "+" string defines no short options and stops at the first non-flag word.
    // getopt_long_only also lets a single dash name a long option.
    while ((c = getopt_long_only(argc, argv, "+", options, nullptr)) != -1) {
        switch (c) {
        case 's':
            // Only "-service=value" carries a value. In "-service false -config-file x", the word
            // "false" ends parsing, so no file is read and main exits 1.
            if (!optarg) {
                *service = true;
            } else if (!parseBool(optarg, service)) {
                std::fprintf(stderr, "%s: invalid boolean value '%s' for option '-service'\n", program, optarg);
                usage(program);
                return 2;
            }
            break;
        case 'c':
            *configFile = QString::fromLocal8Bit(optarg);
            break;
        case 'h':
            usage(program);
            return 0;
        default: // getopt has said what was wrong
            usage(program);
            return 2;
        }
    }
    return std::nullopt;
}

int main(int argc, char **argv)
{
    // Messages use the last path component of argv[0], or a fixed name when argc is 0.
    const char *program = argc > 0 ? argv[0] : "Mirel_svc";
    if (const char *slash = std::strrchr(program, '/'))
        program = slash + 1;

    std::unique_ptr<mirel::eventlog::EventLog> eventLog;
    try {
        // The event log is set up before the arguments are read. If this throws, the process exits
        // 1 with a time-stamped reason.
        eventLog = mirel::setupEventLog(QStringLiteral("Mirel_svc"));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%sCould not setup event logger: %s\n", timePrefix().constData(), e.what());
        return 1;
    }

    bool service = false;
    QString configFile;
    // Returns nullopt to go on, 0 after help, and 2 after a bad command line.
    if (const std::optional<int> exitCode = parseArguments(argc, argv, program, &service, &configFile))
        return *exitCode;

    // Both -service and a non-empty config file are required; missing either gives usage and exit
    // code 1.
    if (!service || configFile.isEmpty()) {
        usage(program);
        std::fprintf(stderr, "%s\n", timePrefix().constData());
        return 1;
    }

    // The configuration root is the absolute folder that holds the given file.
    mirel::tunnel::setConfigRoot(QFileInfo(configFile).absolutePath());
    // An error from runService is only written to the event log; the process still exits 0.
    if (const auto error = mirel::tunnel::runService(configFile))
        eventLog->report(mirel::eventlog::EventType::Error, 0, 1, QStringLiteral("Service run error: %1").arg(*error));
    return 0;
}
