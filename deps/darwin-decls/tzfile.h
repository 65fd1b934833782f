/* Zig's macOS headers lack <tzfile.h>. ICU's time-zone detection, which the
 * programs never reach, needs only these two paths from it; the values are
 * the ones macOS uses. Used by the cross build only. */
#ifndef VORN_DARWIN_DECLS_TZFILE_H
#define VORN_DARWIN_DECLS_TZFILE_H
#define TZDIR "/var/db/timezone/zoneinfo"
#define TZDEFAULT "/etc/localtime"
#endif
