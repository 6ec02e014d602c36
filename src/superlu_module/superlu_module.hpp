// The face of the sparse LU module (ostrilo-superlu.so): the one entry the
// core looks up, and the table of functions it hands out. Only plain data
// crosses: no function of the table lets an exception out, and the module's
// own types (SuperLU's) stay behind the opaque factor record.
#pragma once

extern "C" {

// A module of another build is refused: the table's layout may differ.
#define OSTRILO_SUPERLU_TABLE_VERSION 1
#define OSTRILO_SUPERLU_ENTRY "ostrilo_superlu_table"

// SuperLU's column orderings; GIVEN is a permutation worked out by the
// caller.
enum OstriloLuOrdering {
    OSTRILO_LU_NATURAL = 0,
    OSTRILO_LU_MMD_ATA = 1,
    OSTRILO_LU_MMD_AT_PLUS_A = 2,
    OSTRILO_LU_COLAMD = 3,
    OSTRILO_LU_GIVEN = 4
};

enum OstriloLuStatus {
    // The call ran to its end; `info` holds the library's report (0: done).
    OSTRILO_LU_FINISHED = 0,
    // The library gave up through its abort hook; `message` is its text.
    OSTRILO_LU_ABORTED = 1,
    // The module could not allocate a record of its own.
    OSTRILO_LU_NO_MEMORY = 2
};

struct OstriloLuOutcome {
    int status;
    int info;
    char message[256];
};

struct OstriloLuSettings {
    int ordering;  // OstriloLuOrdering
    int symmetric_mode;
    double diag_pivot_thresh;
};

// A square compressed-column matrix: column j's entries are values and rows
// from starts[j] to starts[j + 1]. Only read.
struct OstriloLuMatrix {
    int n;
    int nonzeros;
    const double* values;
    const int* rows;
    const int* starts;
};

// The factors L and U of one factorisation, made and freed by the module.
struct OstriloLuFactors;

struct OstriloSuperLu {
    int version;
    // Each column's position under SuperLU's ordering routine (never
    // GIVEN) into perm (n entries). Not known to be re-entrant: the caller
    // holds a lock around it.
    void (*order_columns)(int ordering, const OstriloLuMatrix* matrix, int* perm, OstriloLuOutcome* outcome);
    // Factorises under the column permutation perm_c (n entries, replaced
    // by its post-ordered form), writing the row permutation into perm_r.
    // *factors is set only when the factorisation succeeded (info 0).
    void (*factorise)(const OstriloLuSettings* settings, const OstriloLuMatrix* matrix, int* perm_c, int* perm_r,
                      OstriloLuFactors** factors, OstriloLuOutcome* outcome);
    // Solves in place for the n x nrhs column-major right-hand sides b.
    void (*solve)(OstriloLuFactors* factors, int* perm_c, int* perm_r, int n, int nrhs, double* b,
                  OstriloLuOutcome* outcome);
    void (*release)(OstriloLuFactors* factors);
};

// The entry, named OSTRILO_SUPERLU_ENTRY.
const OstriloSuperLu* ostrilo_superlu_table(void);
typedef const OstriloSuperLu* (*OstriloSuperLuEntry)(void);

}  // extern "C"
