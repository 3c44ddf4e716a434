// The host-call trampoline for AArch64 Linux (AAPCS64), copied at run time
// into a page outside the library's image (platform/host_trampoline.cpp).
//
// int vem_host_trampoline(proc, const DATA_INFO* record, Cell* cell)
// The record (64 bytes, passed by reference to a copy of the caller's) is
// copied to the stack and its address passed on, and the host called. On
// its return the call is taken off the cell's word (an exclusive pair, as a
// sequentially consistent read-modify-write), unless the word's top bit
// says the end has let go of the calls in the host: then the thread ends
// here, by the exit system call (this thread alone), without an instruction
// of the library.
//
// Position-independent: it refers to nothing outside itself. Its unwind
// information (the CFI below) is copied with it, so that the host's
// exceptions and a forced unwind pass through.
#if defined(__aarch64__) && defined(__linux__)

    .text
    .p2align 4
    .globl vem_host_trampoline
    .hidden vem_host_trampoline
    .type vem_host_trampoline, %function
vem_host_trampoline:
    .cfi_startproc
    stp     x29, x30, [sp, #-96]!
    .cfi_def_cfa_offset 96
    .cfi_offset x29, -96
    .cfi_offset x30, -88
    mov     x29, sp
    .cfi_def_cfa_register x29
    stp     x19, x20, [sp, #16]
    .cfi_offset x19, -80
    .cfi_offset x20, -72
    mov     x19, x2                 // the cell
    mov     x9, x0                  // proc
    ldp     q0, q1, [x1]            // the record, to [sp+32, sp+96)
    ldp     q2, q3, [x1, #32]
    stp     q0, q1, [sp, #32]
    stp     q2, q3, [sp, #64]
    add     x0, sp, #32
    blr     x9
    mov     w20, w0                 // the host's result
1:  ldaxr   w9, [x19]               // the word
    tbnz    w9, #31, 2f             // let go
    sub     w9, w9, #1
    stlxr   w10, w9, [x19]
    cbnz    w10, 1b
    mov     w0, w20
    .cfi_remember_state
    ldp     x19, x20, [sp, #16]
    .cfi_restore x19
    .cfi_restore x20
    ldp     x29, x30, [sp], #96
    .cfi_restore x29
    .cfi_restore x30
    .cfi_def_cfa sp, 0
    ret
    .cfi_restore_state
2:  clrex
    mov     x0, #0
    mov     x8, #93                 // exit: this thread only
    svc     #0
    b       .                       // never reached
    .globl vem_host_trampoline_end
    .hidden vem_host_trampoline_end
vem_host_trampoline_end:
    .cfi_endproc
    .size vem_host_trampoline, . - vem_host_trampoline

#endif

#if defined(__linux__) && defined(__ELF__)
    .section .note.GNU-stack, "", %progbits
#endif
