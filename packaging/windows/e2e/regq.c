/* regq KEY [NAME]: prints a value under HKEY_CURRENT_USER\KEY (the default value without NAME)
 * as UTF-8 on stdout, whatever the console code page: strings as they are, DWORDs in decimal.
 * Exit 0 found, 1 no such value, 2 no such key. The end-to-end test reads wine's registry with it. */
#include <windows.h>
#include <stdio.h>

static void put_utf8(const wchar_t *s) {
    char buf[8192];
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, buf, sizeof buf, NULL, NULL);
    DWORD written;
    if (n > 1) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, (DWORD)(n - 1), &written, NULL);
}

int wmain(int argc, wchar_t **argv) {
    if (argc < 2 || argc > 3) {
        fputs("usage: regq KEY [NAME]\n", stderr);
        return 3;
    }
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, argv[1], 0, KEY_READ, &key) != ERROR_SUCCESS) return 2;
    BYTE data[16384];
    DWORD type = 0, size = sizeof data - sizeof(wchar_t);
    LONG rc = RegQueryValueExW(key, argc == 3 ? argv[2] : NULL, NULL, &type, data, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return 1;
    if (type == REG_DWORD) {
        wchar_t num[16];
        swprintf(num, 16, L"%lu", *(DWORD *)data);
        put_utf8(num);
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
        data[size] = 0;
        data[size + 1] = 0;
        put_utf8((const wchar_t *)data);
    }
    return 0;
}
