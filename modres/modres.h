// Line controller: opens the line with checked parameters and a printed report, sends
// and receives bytes with a time-out in whole seconds, reads the keyboard.
#pragma once

using BOOLEAN = int;  // 1 yes, 0 no

// Port numbers.
inline constexpr int COM1 = 0;
inline constexpr int COM2 = 1;
inline constexpr int COM3 = 2;
inline constexpr int COM4 = 3;

// Parity codes: the parity bits of the line control byte.
inline constexpr int SANS = 0;     // none
inline constexpr int IMPAIRE = 8;  // odd
inline constexpr int PAIRE = 24;   // even

// Time-out of the timed waits, in whole seconds.
extern int max_time_out;

void init_controleur(int numero_port, int vitesse, int nb_bits_donnee, int nb_bits_arret, int parite, int max_time);
void restaure_controleur();
void modif_timeout(int secondes);
void emission_octet(char c);
BOOLEAN recevoir_octet(char* car);
BOOLEAN recevoir_octet_timeout(char* c);
char reception_octet();
BOOLEAN lire_clavier(char* car_clavier, int* b_special);
[[noreturn]] void err_init(const char* message);
[[noreturn]] void erreur_fatale(const char* message);
