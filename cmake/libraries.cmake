# The libraries under src/, lowest first, each with the libraries it builds on.
# This list is the layering: a library links exactly what it declares, its
# sources may include the headers of those libraries (and of what they build
# on) and of no other, and the layering test checks every include against it.
# A new library adds one line.
dizidoda_declare_library(base)
dizidoda_declare_library(voveve_zida base)
dizidoda_declare_library(ondrel_frame voveve_zida)
dizidoda_declare_library(ondrel_io ondrel_frame)
dizidoda_declare_library(ondrel_signal voveve_zida)
dizidoda_declare_library(rovezi_rador voveve_zida)
dizidoda_declare_library(varodo_duz voveve_zida)
dizidoda_declare_library(ondrel_optim voveve_zida)
dizidoda_declare_library(ondrel_nn voveve_zida)
dizidoda_declare_library(ondrel_graph voveve_zida)
dizidoda_declare_library(ondrel_sym voveve_zida)
dizidoda_declare_library(ondrel_ml voveve_zida)
dizidoda_declare_library(virozi_dedor voveve_zida)
dizidoda_declare_library(ondrel_nlp voveve_zida)
dizidoda_declare_library(ondrel_rl ondrel_nn)
dizidoda_declare_library(ondrel_gpu voveve_zida)
