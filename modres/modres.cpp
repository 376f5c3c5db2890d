/*
 * Opens the serial line with checked settings, then moves single bytes over it through the
 * interrupt-driven driver. Received bytes come from the driver's ring, and sending polls the
 * transmitter. The timed waits share one limit in whole seconds, set by init_controleur or
 * modif_timeout, and each turn of their loops reads the clock, which also lets pending receive
 * interrupts in. Failures print a message and end the program.
 */
#include "modres.h"

#include <cstdint>
#include <cstdio>

#include "console.h"
#include "runtime.h"
#include "zelasync.h"

int max_time_out = 0;

namespace {

// Whole seconds as an unsigned 32-bit count; only differences are used.
std::uint32_t lire_horloge() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// Expired when the elapsed count, modulo 2^32, is strictly greater than the time-out
// taken as unsigned: a clock that steps back expires at once, -1 never does.
bool time_out_ecoule(std::uint32_t debut) {
  // With a limit of 2, the wait ends when the difference reaches 3, so after 2 to 3 real seconds;
  // with 0, at the next change of second.
  const std::uint32_t ecoule = lire_horloge() - debut;
  return ecoule > static_cast<std::uint32_t>(max_time_out);
}

}  // namespace

void init_controleur(int numero_port, int vitesse, int nb_bits_donnee, int nb_bits_arret, int parite, int max_time) {
  std::printf("\nINIT CONTROLEUR:\n\n");
  // Tested before opening because the driver takes any number outside 0 to 2 as COM4.
  if (numero_port > 3 || numero_port < 0) err_init("numero de port different de COM1,COM2,COM3 ou COM4");
  if (ZelAsyncInit(static_cast<unsigned>(numero_port)) != 0) err_init("Impossible d'initialiser le port");

  std::printf("     Bauds: %lu\n", static_cast<unsigned long>(static_cast<std::uint32_t>(vitesse)));

  // From here on a refused setting exits with the port already open; the driver's exit handler
  // closes it.
  if (nb_bits_donnee > 8 || nb_bits_donnee < 7) err_init("nb bits de donnees different de 7 ou 8");
  std::printf("     Nombre de bits de donnees: %d\n", nb_bits_donnee);

  if (nb_bits_arret > 2 || nb_bits_arret < 1) err_init("nb bits d'arret different de 1 et 2");
  std::printf("     Nombre de bits d'arret: %d\n", nb_bits_arret);

  switch (parite) {
    case SANS: std::printf("     sans parite\n"); break;
    case IMPAIRE: std::printf("     parite impaire\n"); break;
    case PAIRE: std::printf("     parite paire\n"); break;
    default: err_init("parite differente de SANS et PAIRE et IMPAIRE");
  }

  std::printf("     Valeur du time_out %d\n\n", max_time);
  max_time_out = max_time;
  (void)ZelAsyncFifoInit();
  // Line control byte: word length in bits 0-1, stop bits in bit 2, parity in bits 3-4.
  const int controle = (nb_bits_donnee - 5) | ((nb_bits_arret - 1) << 2) | parite;
  // 8 data bits, 1 stop bit and SANS give 3 | 0 | 0 = 3; 7, 2 and PAIRE give 2 | 4 | 24 = 30.
  ZelAsyncSet(static_cast<unsigned>(vitesse), static_cast<unsigned>(controle));
}

void restaure_controleur() { ZelAsyncStop(); }

void modif_timeout(int secondes) { max_time_out = secondes; }

void emission_octet(char c) {
  const std::uint32_t debut = lire_horloge();
  for (;;) {
    if (time_out_ecoule(debut)) erreur_fatale("Time Out en emission");
    if (ZelAsyncOutStat() == 0) break;
  }
  // ZelAsyncOut waits without limit, so it is called only once the transmitter is free.
  ZelAsyncOut(static_cast<unsigned char>(c));
}

BOOLEAN recevoir_octet(char* car) {
  const int octet = ZelAsyncIn();
  if (octet == -1) return 0;
  *car = static_cast<char>(octet & 0xFF);
  return 1;
}

BOOLEAN recevoir_octet_timeout(char* c) {
  const std::uint32_t debut = lire_horloge();
  for (;;) {
    // On a time-out *c is left as it was.
    if (time_out_ecoule(debut)) return 0;
    if (recevoir_octet(c) == 1) return 1;
  }
}

char reception_octet() {
  char c = 0;
  if (recevoir_octet_timeout(&c) == 0) erreur_fatale("Timeout en reception");
  return c;
}

BOOLEAN lire_clavier(char* car_clavier, int* b_special) {
  if (kbhit() == 0) return 0;
  *car_clavier = static_cast<char>(getch());
  // Alt+X arrives as 0 then 0x2D, giving 0x2D with *b_special at 1.
  if (*car_clavier == 0) {
    *car_clavier = static_cast<char>(getch());
    *b_special = 1;
  } else {
    *b_special = 0;
  }
  return 1;
}

void err_init(const char* message) {
  std::printf("\nERREUR INIT_CONTROLEUR: %s\n", message);
  std::exit(1);
}

void erreur_fatale(const char* message) {
  std::printf("\nERREUR FATALE : %s\n", message);
  restaure_controleur();
  std::exit(1);
}
