// KOLVEN: a terminal on COM1. Keys typed are shown and sent; bytes received are shown;
// Alt+X ends; any other key without a character is refused.
#include <csetjmp>
#include <iostream>

#include "modres.h"

using std::cout;
using std::endl;
using std::flush;

namespace {

std::jmp_buf point_de_retour;

constexpr char touche_fin = 0x2D;  // Alt+X as an extended key; '-' as an ordinary one

[[noreturn]] void erreur(const char* message) {
  cout << endl;
  cout << "ERREUR : " << message;
  cout << endl;
  std::longjmp(point_de_retour, 0);  // NOLINT(cert-err52-cpp): back to the loop, as designed
}

void traiter_reception_clavier(char c, int b) {
  if (b == 0) {
    cout << c << flush;
    emission_octet(c);
  } else if (c != touche_fin) {
    erreur("Caractere clavier invalide");
  }
}

void traiter_reception_port_serie(char c) { cout << c << flush; }

}  // namespace

int main() {
  cout << "RESEAUX : KOLVEN, Version 3.0, 18 Septembre 1997" << endl;
  init_controleur(COM1, 14400, 8, 1, SANS, 2);

  // A refused key comes back here. The loop's variables are declared after this
  // point, so the jump never finds them clobbered.
  (void)setjmp(point_de_retour);  // NOLINT(cert-err52-cpp): the recovery jump of the loop

  char car_clavier = ' ';
  int b_special = 0;
  char car_recu = 0;
  for (;;) {
    if (lire_clavier(&car_clavier, &b_special) == 1) traiter_reception_clavier(car_clavier, b_special);
    if (recevoir_octet(&car_recu) == 1) traiter_reception_port_serie(car_recu);
    if (car_clavier == touche_fin && b_special != 0) break;
  }

  restaure_controleur();
  return 0;
}
