/* K4_VERSION — the program version (the same number as the application configuration), the
 * release channel shown in the About section, and the build date of the package. */
window.K4_VERSION = Object.freeze({ app: '1.9.42', channel: '测试版', date: '2026-10-21' });
