#!/usr/bin/env python3
"""Initialises a SoftHSM2 token and its user PIN through the PKCS#11 module.

Usage: softhsm-init.py MODULE LABEL, with the SO PIN and the user PIN on two
lines of standard input: the PINs never show on a command line or in the
environment (pkcs11-tool and softhsm2-util take them only there or from a
terminal).
"""
import ctypes
import sys

CKF_RW_SESSION = 0x2
CKF_SERIAL_SESSION = 0x4
CKU_SO = 0
ULONG = ctypes.c_ulong


def check(rv, what):
    if rv != 0:
        sys.exit(f"softhsm-init: {what} failed with 0x{rv:08X}")


def slots(lib):
    count = ULONG(0)
    check(lib.C_GetSlotList(1, None, ctypes.byref(count)), "C_GetSlotList")
    ids = (ULONG * count.value)()
    check(lib.C_GetSlotList(1, ids, ctypes.byref(count)), "C_GetSlotList")
    return list(ids[: count.value])


def token_label(lib, slot):
    # CK_TOKEN_INFO starts with the 32-byte blank-padded label; the buffer is
    # larger than the whole structure.
    info = ctypes.create_string_buffer(512)
    check(lib.C_GetTokenInfo(ULONG(slot), info), "C_GetTokenInfo")
    return info.raw[:32].decode("utf-8").rstrip(" ")


def main():
    module, label = sys.argv[1], sys.argv[2]
    so_pin = sys.stdin.readline().rstrip("\n").encode()
    user_pin = sys.stdin.readline().rstrip("\n").encode()
    if not so_pin or not user_pin:
        sys.exit("softhsm-init: two PIN lines expected on standard input")
    lib = ctypes.CDLL(module)
    check(lib.C_Initialize(None), "C_Initialize")
    padded = label.encode("utf-8").ljust(32, b" ")
    free = [s for s in slots(lib) if token_label(lib, s) == ""]
    if not free:
        sys.exit("softhsm-init: no free slot")
    check(lib.C_InitToken(ULONG(free[0]), so_pin, ULONG(len(so_pin)), padded), "C_InitToken")
    # SoftHSM2 moves an initialised token to a new slot number.
    check(lib.C_Finalize(None), "C_Finalize")
    check(lib.C_Initialize(None), "C_Initialize")
    found = [s for s in slots(lib) if token_label(lib, s) == label]
    if len(found) != 1:
        sys.exit(f"softhsm-init: token {label} not found after its initialisation")
    session = ULONG(0)
    check(lib.C_OpenSession(ULONG(found[0]), ULONG(CKF_SERIAL_SESSION | CKF_RW_SESSION), None, None,
                            ctypes.byref(session)), "C_OpenSession")
    check(lib.C_Login(session, ULONG(CKU_SO), so_pin, ULONG(len(so_pin))), "C_Login")
    check(lib.C_InitPIN(session, user_pin, ULONG(len(user_pin))), "C_InitPIN")
    check(lib.C_Logout(session), "C_Logout")
    check(lib.C_CloseSession(session), "C_CloseSession")
    check(lib.C_Finalize(None), "C_Finalize")


if __name__ == "__main__":
    main()
