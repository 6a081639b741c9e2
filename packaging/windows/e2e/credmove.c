/* credmove FROM TO: moves a generic credential of the Credential Manager to another name, as an
 * earlier release of the client would have left it there. Exit 0 moved, 1 no FROM, 2 failed.
 * (QtKeychain names a Windows entry by its key alone and stores the text's bytes as they are.) */
#include <windows.h>
#include <wincred.h>
#include <stdio.h>

int wmain(int argc, wchar_t **argv) {
    if (argc != 3) {
        fputs("usage: credmove FROM TO\n", stderr);
        return 3;
    }
    PCREDENTIALW old;
    if (!CredReadW(argv[1], CRED_TYPE_GENERIC, 0, &old)) return GetLastError() == ERROR_NOT_FOUND ? 1 : 2;
    CREDENTIALW moved;
    memset(&moved, 0, sizeof moved);
    moved.Type = CRED_TYPE_GENERIC;
    moved.TargetName = argv[2];
    moved.Comment = old->Comment;
    moved.CredentialBlobSize = old->CredentialBlobSize;
    moved.CredentialBlob = old->CredentialBlob;
    moved.Persist = CRED_PERSIST_ENTERPRISE;
    const BOOL ok = CredWriteW(&moved, 0) && CredDeleteW(argv[1], CRED_TYPE_GENERIC, 0);
    CredFree(old);
    return ok ? 0 : 2;
}
