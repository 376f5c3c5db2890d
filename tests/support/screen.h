// What the program prints of its own, as it reaches a terminal (LF as CR LF): the
// whole-program tests compare the screen with these.
#pragma once

#include <string>

namespace kolven::testing {

inline const std::string banner = "RESEAUX : KOLVEN, Version 3.0, 18 Septembre 1997\r\n";
inline const std::string header = "\r\nINIT CONTROLEUR:\r\n\r\n";
inline const std::string report = banner + header +
                                  "     Bauds: 14400\r\n"
                                  "     Nombre de bits de donnees: 8\r\n"
                                  "     Nombre de bits d'arret: 1\r\n"
                                  "     sans parite\r\n"
                                  "     Valeur du time_out 2\r\n\r\n";
inline const std::string no_port = banner + header + "\r\nERREUR INIT_CONTROLEUR: Impossible d'initialiser le port\r\n";
inline const std::string refused = "\r\nERREUR : Caractere clavier invalide\r\n";
inline const std::string alt_x = "\x1bx";
inline const std::string f1 = "\x1bOP";

}  // namespace kolven::testing
