#pragma once
/* Where system-wide settings files live: the build's system settings folder
 * (TOLVANE_SYSTEM_CONFIG_DIR, /etc/tolvane by default), or the folder that
 * the environment variable TOLVANE_SYSTEM_CONFIG_DIR names when it is set and
 * not empty. The variable is read with secure_getenv, so a set-user-id or
 * set-group-id program never takes it. Here once for every component that
 * reads system settings; not exported. */

#ifdef __cplusplus
extern "C" {
#endif

/* "<folder>/<name>" as a malloc block that the caller releases with free
 * (the folder gains a "/" when it has none at its end). NULL for a null
 * name. A failed allocation ends the process with abort(). */
char* QEL_settings_system_file(const char* name);

#ifdef __cplusplus
}
#endif
